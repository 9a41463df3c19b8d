import { describe, expect, it } from "vitest";
import { ARTICLES, SECTIONS } from "./articles";
import { boldRuns, searchHelp, topics, wordList } from "./search";

const ids = (query: string) => searchHelp(query).map((a) => a.id);

describe("the articles", () => {
  it("are 109 with unique ids, 2 to 8 steps, known related ids and a title of their own", () => {
    expect(ARTICLES).toHaveLength(109);
    expect(new Set(ARTICLES.map((a) => a.id)).size).toBe(109);
    expect(new Set(ARTICLES.map((a) => a.title)).size).toBe(109);
    const known = new Set(ARTICLES.map((a) => a.id));
    for (const a of ARTICLES) {
      expect(a.steps.length, a.id).toBeGreaterThanOrEqual(2);
      expect(a.steps.length, a.id).toBeLessThanOrEqual(8);
      for (const r of a.related ?? []) expect(known.has(r), `${a.id} → ${r}`).toBe(true);
      // Bold marks come in pairs.
      for (const t of [...a.steps, a.tip ?? ""]) expect(t.split("**").length % 2, `${a.id}: ${t}`).toBe(1);
    }
  });

  it("sit in twelve sections in order, with thirteen animated pictures", () => {
    expect(SECTIONS.map((s) => `${s.name} ${s.ids.length}`)).toEqual([
      "Getting started 5",
      "Pause, snapshot and record 11",
      "Background 9",
      "Green screen 8",
      "Props 23",
      "Packs 4",
      "Draw 2",
      "Banner 6",
      "Camera 7",
      "My Looks 4",
      "Class apps 11",
      "Settings and help 19",
    ]);
    expect(topics().flatMap((t) => t.articles).every(Boolean)).toBe(true);
    const videos = ARTICLES.filter((a) => a.video);
    expect(videos).toHaveLength(13);
    for (const a of videos) expect(a.video).toBe(`${a.id}-video.webp`);
    expect(ARTICLES.slice(0, 8).map((a) => a.id)).toEqual([
      "class-zoom", "class-teams", "class-meet", "class-messenger", "class-classin", "class-websites", "classin-choose", "not-in-list",
    ]);
    expect(ARTICLES[ARTICLES.length - 1].id).toBe("holiday-bundles");
  });
});

describe("word lists", () => {
  it.each([
    ["my camera is backwards", ["webcam", "flip"]],
    ["colours", ["color"]],
    ["recordings", ["record"]],
    ["teachers", ["teacher"]],
    ["class", ["class"]],
    ["glass", ["glasses"]],
    ["glasses", ["glasses"]],
    ["Don't", ["dont"]],
    ["I’m away", ["pause"]],
    ["reports", ["report"]],
    ["?!*", []],
  ])("%s → %j", (text, words) => {
    expect(wordList(text)).toEqual(words);
  });
});

describe("searching", () => {
  it("finds the flip article for a backwards camera", () => {
    expect(searchHelp("my camera is backwards").map((a) => a.title)).toContain("Flip (mirror) my picture");
  });

  it("finds the articles about glasses for the word glass", () => {
    expect(ids("glass")).toContain("props-head");
  });

  it("gives nothing for symbols only or stop words only", () => {
    expect(searchHelp("?!? ***")).toEqual([]);
    expect(searchHelp("how do I")).toEqual([]);
  });

  it("matches an unfinished last word by its beginning, but not once a space ends it", () => {
    const typing = searchHelp("gre");
    expect(typing.length).toBeGreaterThan(0);
    expect(searchHelp("gre ")).toEqual([]);
    // Two letters are too few.
    expect(searchHelp("gr")).toEqual([]);
  });

  it("gives at most six results and keeps the stored order for equal scores", () => {
    expect(searchHelp("choose").length).toBe(6);
    // These titles share "choose" and "Brindlemoss" and have five words each: equal scores.
    expect(ids("choose brindlemoss").slice(2, 5)).toEqual(["class-teams", "class-meet", "class-messenger"]);
  });

  // One question a teacher might type per article; the article must be among the first three.
  const QUESTIONS: [string, string][] = [
    ["brindlemoss cam is not in the camera list of my class app", "not-in-list"],
    ["my webcam doesn't show", "webcam-problem"],
    ["where do I start before my first class", "start-here"],
    ["how do I find an answer in help", "find-help"],
    ["install on my computer", "install"],
    ["be right back", "pause"],
    ["pause or freeze", "pause-or-freeze"],
    ["what students see while paused", "pause-picture"],
    ["mute my mic", "mute"],
    ["mirror my picture", "flip"],
    ["take a screenshot", "snapshot"],
    ["record a video", "record"],
    ["record without my voice", "record-voice"],
    ["choose which microphone record uses", "record-mic"],
    ["steady quality recording", "steady-recording"],
    ["where are my recordings saved", "find-files"],
    ["blur my room", "blur"],
    ["hide my room without green screen", "remove-room"],
    ["hair detail", "auto-edges"],
    ["cleanest cutout", "clean-cutout"],
    ["choose a background picture", "background-pick"],
    ["use my own photo as background", "background-own"],
    ["zoom the background picture", "background-position"],
    ["show my real room again", "background-off"],
    ["more blur", "blur-strength"],
    ["turn on green screen", "gs-on"],
    ["pick my green color", "gs-pick"],
    ["which key mode", "gs-modes"],
    ["tolerance", "gs-classic"],
    ["hue saturation lightness", "gs-hsl"],
    ["yuv chroma luma", "gs-yuv"],
    ["green glow around me", "gs-edges"],
    ["reset green screen sliders", "gs-reset"],
    ["add a prop", "props-add"],
    ["resize a prop", "props-move"],
    ["find a prop quickly", "props-search"],
    ["hat that follows my head", "props-head"],
    ["tail on my shoulder", "props-shoulder"],
    ["googly eyes", "props-body-parts"],
    ["rename a prop folder", "props-folders"],
    ["order of the folders", "props-order"],
    ["move a prop to another folder", "props-move-folder"],
    ["add my own prop pictures", "props-own"],
    ["take all props off", "props-clear"],
    ["list everything on my picture", "on-my-picture"],
    ["snow and rain", "props-distortions"],
    ["dragon face filter", "props-masks"],
    ["make my own face filter from a drawing", "mask-maker"],
    ["turn my avatar into a face filter", "mask-maker-character"],
    ["my face filter is not blinking", "mask-maker-fix"],
    ["dinosaur", "props-dinosaurs"],
    ["great job confetti", "rewards"],
    ["props look blurry", "pictures-preview"],
    ["be a pirate", "avatar-choose"],
    ["avatar doesn't follow me", "avatar-not-following"],
    ["prop covers my face", "prop-too-big"],
    ["add a pack I bought", "pack-add"],
    ["back up my props", "backup-my-things"],
    ["remove a pack", "pack-remove"],
    ["holiday pictures", "holiday-bundles"],
    ["draw on the picture", "draw"],
    ["undo my drawing", "draw-undo"],
    ["put words anywhere", "words-on-picture"],
    ["show a banner", "banner-show"],
    ["banner font", "banner-style"],
    ["banner scroll", "banner-motion"],
    ["ready-made banner", "banner-packs"],
    ["countdown", "clock-timer"],
    ["choose which webcam", "camera-choose"],
    ["exposure focus", "webcam-settings"],
    ["zoom in on me", "camera-zoom"],
    ["circle frame", "camera-shape"],
    ["frames per second", "camera-quality"],
    ["crop my picture", "crop"],
    ["make my picture brighter", "picture-color"],
    ["save a look", "looks-save"],
    ["sneeze", "looks-freeze"],
    ["mini bar", "mini-bar"],
    ["rename a look", "looks-use"],
    ["zoom meeting", "class-zoom"],
    ["teams", "class-teams"],
    ["google meet", "class-meet"],
    ["facebook messenger", "class-messenger"],
    ["classin", "class-classin"],
    ["lingoace", "class-websites"],
    ["any class app", "classin-choose"],
    ["students can't hear me", "class-app-mic"],
    ["backwards in my class app", "mirror-class-app"],
    ["class app's own filters", "class-app-effects"],
    ["voov", "class-voov"],
    ["back up my settings", "save-backup"],
    ["settings on a new computer", "restore-settings"],
    ["microphone muted in windows", "mic-muted"],
    ["blurry after I come back", "blurry"],
    ["start with windows", "start-windows"],
    ["updates", "updates"],
    ["keep window on top", "keep-on-top"],
    ["24 fps", "keep-30"],
    ["steady colors", "steady-colors"],
    ["soften my skin", "look-better"],
    ["slower computer recording", "light-recording"],
    ["fingers missing", "finger-fix"],
    ["picture quality", "picture-quality"],
    ["openvino", "cutout-engine-openvino"],
    ["report a bug", "report"],
    ["camera log", "camera-log"],
    ["quit", "close-quit"],
    ["open the timer", "quick-links"],
    ["choppy in class", "slow-in-class"],
    ["How to keep them safe", "backup-my-things"],
  ];

  it("covers every article with a question", () => {
    const asked = new Set(QUESTIONS.map(([, id]) => id));
    expect(ARTICLES.filter((a) => !asked.has(a.id)).map((a) => a.id)).toEqual([]);
  });

  it.each(QUESTIONS)("%s → %s among the first three", (question, id) => {
    expect(ids(question).slice(0, 3)).toContain(id);
  });

  it("puts the backup article first for a question about keeping things safe", () => {
    expect(ids("How to keep them safe")[0]).toBe("backup-my-things");
  });
});

describe("bold runs", () => {
  it("splits at the marks, bold every second run", () => {
    expect(boldRuns("Click **Pause** under **it**.")).toEqual([
      { text: "Click ", bold: false },
      { text: "Pause", bold: true },
      { text: " under ", bold: false },
      { text: "it", bold: true },
      { text: ".", bold: false },
    ]);
  });
});
