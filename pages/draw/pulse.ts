// The drawing page's pulse: answers the pages' "still there?" from a thread of its own, so a page
// drawing for a minute still answers, and only a page whose process is gone goes quiet.
import { answerPulses } from "../shared/svg_draw";

answerPulses(self);
