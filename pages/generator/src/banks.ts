// The generator's banks: the composed style sentences and the hand-written tables.
import { STYLES } from "virtual:generator-styles";
import { CATS, LEVELS, PARENT, SKILLS, SUBJECT_LINES, TERM_WORDS } from "./tables";
import type { Banks } from "./types";

export const BANKS: Banks = { STYLES, SUBJECT_LINES, PARENT, CATS, LEVELS, SKILLS, TERM_WORDS };
