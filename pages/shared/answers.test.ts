import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { AnswerShapeError, answerFault, checkAnswer, fakeAnswer, isDescribed, offShape } from "./answers";

const folder = { key: "props/animals", total: 3, here: 1, bytes_total: 30, bytes_here: 10 };
const listing = {
  root: "C:\\Users\\t\\Documents\\Brindlemoss Cam",
  props: [{ dir: "Hats", files: [{ name: "cap.png", added: 1_700_000_000_000 }] }],
  backgrounds: [],
  packs: [{ dir: "zoo", manifest: { name: "Zoo", type: "props", items: [{ file: "a.png", followHead: true }], format: 1, files: { "a.png": "ab" } } }],
};
const bench = { runs: [["cpu", "balanced", 12.5], ["gpu", "best", null]], problems: [], vc_runtime: true, family: null, openvino_problem: null, intel_integrated: false };

describe("answer descriptions", () => {
  it.each([
    ["get_status", { state: "needs_setup", message: null }],
    ["set_up", { state: "error", message: "Setup could not start: 5" }],
    ["content_folders", { folders: [folder] }],
    ["library_list", listing],
    ["looks_list", [{ id: "look-1", name: "Quiz", createdAt: 3, faceTrack: true }]],
    ["cutout_bench", bench],
    ["update_check", null],
    ["update_check", { version: "2.0", notes: "", ready: false }],
    ["webcam_steady", { line: "held", wb: 4600, exposure: null }],
    ["studio_prefs_load", { "qv-cam-mask-rule": "agreed" }],
    ["pick_look_picture", new ArrayBuffer(0)],
    ["log_event", null],
    ["tray_menu_pick", "a command without a description passes as it is"],
  ])("%s takes %j", (command, answer) => expect(checkAnswer(command, answer)).toBe(answer));

  it.each([
    // the studio once read this list bare while the program wraps it
    ["content_folders", [folder], "answer", "expected object, received array"],
    ["content_folders", { folders: [{ ...folder, here: -1 }] }, "answer.folders[0].here", ">=0"],
    ["library_list", { ...listing, props: [{ dir: "Hats", files: [{ name: "cap.png" }] }] }, "answer.props[0].files[0].added", "expected number"],
    ["library_list", { ...listing, packs: [{ dir: "zoo", manifest: { type: "props", items: [] } }] }, "answer.packs[0].manifest.name", "expected string"],
    ["looks_list", [{ name: "no id" }], "answer[0].id", "expected string"],
    ["cutout_bench", { ...bench, runs: [["npu", "fast", 1]] }, "answer.runs[0][0]", "expected one of"],
    ["get_status", { state: "on", message: null, extra: 1 }, "answer", "extra"],
    ["mic_state", null, "answer", "expected object"],
    ["pick_look_picture", "bytes", "answer", "expected raw bytes"],
    // a command that answers with nothing: a fake's "ok" or {} is no answer the program gives
    ["settings_save", {}, "answer", "expected null"],
  ])("%s refuses %j at %s", (command, answer, where, words) => {
    const fault = answerFault(command, answer);
    expect(fault).toBeInstanceOf(AnswerShapeError);
    expect(fault?.where).toBe(where);
    expect(fault?.message).toContain(`the answer of ${command} has the wrong shape at ${where}: `);
    expect(fault?.message).toContain(words);
    expect(() => checkAnswer(command, answer)).toThrow(fault!.message);
  });

  it("lets a test fake pass on a deliberately wrong answer only when it says so", () => {
    expect(() => fakeAnswer("content_folders", [folder])).toThrow(AnswerShapeError);
    expect(fakeAnswer("content_folders", offShape([folder]))).toEqual([folder]);
  });

  // A command a page sends without a description would let a fake answer it as the program never does.
  it("cover every command the pages send", () => {
    const pages = join(__dirname, "..");
    const sent = new Set<string>();
    for (const folder of ["camera", "studio", "timer", "generator", "shared"]) {
      for (const file of readdirSync(join(pages, folder), { recursive: true, encoding: "utf8" })) {
        if (!/\.tsx?$/.test(file) || /\.test\.tsx?$|_fake\.ts$/.test(file)) continue;
        const text = readFileSync(join(pages, folder, file), "utf8");
        for (const m of text.matchAll(/\binvoke(?:Raw)?(?:<[^>()]*>)?(?:\?\.)?\(\s*"(\w+)"/g)) sent.add(m[1]);
      }
    }
    expect(sent.size).toBeGreaterThan(50);
    expect([...sent].filter((c) => !isDescribed(c)).sort()).toEqual([]);
  });
});
