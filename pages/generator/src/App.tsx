// The report and sentence generator's page. It calls no command of the program: everything
// happens here, and the teacher's own sentences live in local storage.
import { useEffect, useMemo, useRef, useState, type ChangeEvent } from "react";
import { BANKS } from "./banks";
import { fillEnglish, type Pronoun } from "./fill";
import { buildPool, diceIndex, generate, MIX, newMemory, sentenceCount, type Inputs } from "./generate";
import { exportMine, IMPORT_FAILED, importMine, loadMine, newEntry, saveMine } from "./mine";
import type { MineEntry } from "./types";
import { swallowDrops } from "../../shared/drops";

const { CATS, LEVELS, SKILLS, STYLES, SUBJECT_LINES } = BANKS;
const TERMS = ["Term", "Semester", "Course", "Year", "Class"];
const PERFORMANCES = ["Superb", "Wonderful", "Awesome", "Great", "Working Hard", "Needs more effort"];
const LANGS: [string, string][] = [
  ["ja", "Japanese (AI translation, not reviewed by a person)"],
  ["ko", "Korean (AI translation, not reviewed by a person)"],
  ["vi", "Vietnamese (AI translation, not reviewed by a person)"],
  ["fil", "Filipino"],
];
const SET_ALL: [string, string][] = [
  ["fantastic", "Fantastic"],
  ["awesome", "Awesome"],
  ["great", "Great"],
  ["working", "Working Hard"],
  ["random", "Random levels"],
];
const levelLabel = (key: string) => LEVELS.find(([k]) => k === key)?.[1] ?? key;

export interface AppProps {
  random: () => number;
  storage: Storage;
}

type Status = { text: string; err: boolean };
type Out = { en: string; cn: string; pa: string };

export function App({ random, storage }: AppProps) {
  const [inputs, setInputs] = useState<Inputs>(() => ({
    name: "",
    pronoun: "he",
    skill: "",
    subject: "",
    style: STYLES[0].name,
    levels: Object.fromEntries(CATS.map(([k]) => [k, "great"])),
    useHeader: false,
    className: "",
    term: "Term",
    perf: "",
    plang: "ja",
  }));
  const [shownName, setShownName] = useState("");
  const [out, setOut] = useState<Out>({ en: "", cn: "", pa: "" });
  const [status, setStatus] = useState<Status>({ text: "", err: false });
  const [mine, setMine] = useState<MineEntry[]>(() => loadMine(storage));
  const [form, setForm] = useState({ cat: CATS[0][0], lvl: LEVELS[0][0], en: "", cn: "" });
  const memory = useRef(newMemory());
  const [, redraw] = useState(0);
  const nameBox = useRef<HTMLInputElement>(null);
  const importBox = useRef<HTMLInputElement>(null);
  const copyBox = useRef<HTMLTextAreaElement>(null);
  const count = useMemo(() => sentenceCount(STYLES), []);

  // A file let go over the window is swallowed, so the web view never opens it in place of the
  // page and the report is not lost; dragged text still drops into the boxes.
  useEffect(() => swallowDrops(true), []);

  const pools = useMemo(
    () =>
      Object.fromEntries(
        CATS.map(([cat]) => {
          const lvl = inputs.levels[cat];
          return [cat, lvl === "skip" ? [] : buildPool(STYLES, inputs.style, cat, lvl, mine)];
        }),
      ),
    [inputs.style, inputs.levels, mine],
  );

  const say = (text: string, err = false) => setStatus({ text, err });

  /** Writes the report for these inputs; the boxes are untouched when it refuses. */
  function run(next: Inputs, fresh: boolean, own: MineEntry[] = mine) {
    const report = generate(BANKS, next, memory.current, own, fresh, random);
    redraw((n) => n + 1);
    if (!report.ok) {
      say(report.problem, true);
      if (report.focusName) nameBox.current?.focus();
      return;
    }
    setOut({ en: report.en, cn: report.cn, pa: report.pa });
    say(report.status);
  }

  const hasReport = () => out.en !== "";

  function change(patch: Partial<Inputs>) {
    const next = { ...inputs, ...patch };
    setInputs(next);
    if (hasReport()) run(next, false);
  }

  function changeStyle(style: string) {
    memory.current.chosen = {};
    const next = { ...inputs, style };
    setInputs(next);
    if (hasReport()) run(next, true);
  }

  function changeLevel(cat: string, lvl: string) {
    delete memory.current.chosen[cat];
    change({ levels: { ...inputs.levels, [cat]: lvl } });
  }

  function choose(cat: string, value: string) {
    if (value === "") delete memory.current.chosen[cat];
    else memory.current.chosen[cat] = Number(value);
    redraw((n) => n + 1);
    if (hasReport()) run(inputs, false);
  }

  function dice(cat: string) {
    const lvl = inputs.levels[cat];
    if (lvl === "skip") return;
    const pool = pools[cat];
    if (pool.length === 0) return;
    const m = memory.current;
    const current = m.chosen[cat] ?? m.lastPicks[`${inputs.style}|${cat}|${lvl}`];
    m.chosen[cat] = diceIndex(pool.length, current, random);
    run(inputs, false);
  }

  function setAll(which: string) {
    const levels = Object.fromEntries(
      CATS.map(([k]) => [k, which === "random" ? LEVELS[Math.min(LEVELS.length - 1, Math.floor(random() * LEVELS.length))][0] : which]),
    );
    memory.current.chosen = {};
    const next = { ...inputs, levels };
    setInputs(next);
    if (hasReport()) run(next, true);
    say(which === "random" ? "Levels randomized." : `All categories set to ${levelLabel(which)}.`);
  }

  function reroll() {
    memory.current.chosen = {};
    run(inputs, true);
  }

  async function copy(text: string, what: string) {
    if (!text.trim()) return say("Generate a report first.", true);
    try {
      await navigator.clipboard.writeText(text);
      return say(`${what} copied. Paste it anywhere.`);
    } catch {
      const box = copyBox.current;
      let done = false;
      if (box) {
        box.value = text;
        box.select();
        try {
          done = document.execCommand("copy");
        } catch {
          done = false;
        }
      }
      if (done) say(`${what} copied. Paste it anywhere.`);
      else say("Couldn't copy automatically. Click in the box, press Ctrl+A, then Ctrl+C.", true);
    }
  }

  function keepMine(next: MineEntry[]) {
    // A pin names a sentence by its place in the pool; when the own sentences change, it follows
    // its sentence to the new place, or is forgotten when that sentence is gone.
    const m = memory.current;
    for (const [cat, index] of Object.entries(m.chosen)) {
      const en = pools[cat]?.[index]?.en;
      const lvl = inputs.levels[cat];
      const moved = en === undefined || lvl === "skip" ? -1 : buildPool(STYLES, inputs.style, cat, lvl, next).findIndex((e) => e.en === en);
      if (moved < 0) delete m.chosen[cat];
      else m.chosen[cat] = moved;
    }
    setMine(next);
    saveMine(storage, next);
  }

  function addMine() {
    const r = newEntry(form.cat, form.lvl, form.en, form.cn);
    if (!r.ok) return say(r.problem, true);
    keepMine([...mine, r.entry]);
    setForm({ ...form, en: "", cn: "" });
    say("Saved. It is now in the pool for that category and level.");
  }

  function deleteMine(index: number) {
    keepMine(mine.filter((_, i) => i !== index));
    say("Sentence deleted.");
  }

  function exportFile() {
    if (mine.length === 0) return say("You have no sentences of your own to export yet.", true);
    const url = URL.createObjectURL(new Blob([exportMine(mine)], { type: "application/json" }));
    const a = document.createElement("a");
    a.href = url;
    a.download = "my-sentences.json";
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
    say("Saved my-sentences.json to your Downloads.");
  }

  async function importFile(e: ChangeEvent<HTMLInputElement>) {
    const input = e.currentTarget;
    const file = input.files?.[0];
    try {
      if (!file) return;
      const r = importMine(mine, await file.text());
      if (!r.ok) return say(r.problem, true);
      keepMine(r.mine);
      say(`${r.added} sentences imported.`);
    } catch {
      say(IMPORT_FAILED, true);
    } finally {
      input.value = "";
    }
  }

  const shown = shownName.trim() || "[Name]";
  const skipped = (cat: string) => inputs.levels[cat] === "skip";

  return (
    <div className="wrap">
      <h1 className="title">Brindlemoss Report &amp; Sentence Generator (Viz)</h1>
      <section className="notice">
        <h2>Report and Sentence Generator: Important Notice</h2>
        <p>
          The generator provides writing and translation assistance. Translations and generated reports may contain errors,
          omit context, or use wording that is unsuitable for a particular dialect or student. Review all output carefully
          before using or sharing it, especially when it concerns a named student.
        </p>
        <p>The translations in this tool were produced with AI translation technology and are not a certified translation.</p>
        <p>
          The offline Viz generator is designed to process your entries on your computer. What you type is processed on your
          computer, and sentences you choose to save are stored locally on your computer. We store zero data: everything that
          is stored is stored on your own system locally. Note: we do not control third-party OS/browser behaviors. Do not
          enter information you are not authorized to use. See our Privacy Notice for details about other features and
          third-party components.
        </p>
        <p>This tool is an aid to professional judgment, not a substitute for it. Your statutory rights are not affected by this notice.</p>
      </section>

      <h2>Report &amp; Sentence Generator · Viz</h2>
      <p className="muted">
        All 5 styles · 8 categories · 4 levels · every sentence with its Chinese (<span id="count">{count}</span>). Works offline.
      </p>

      <section className="panel">
        <h3>1. Student</h3>
        <div className="fields">
          <label>
            Student name
            <input
              id="name"
              ref={nameBox}
              placeholder="e.g. Emma"
              value={inputs.name}
              onChange={(e) => setInputs({ ...inputs, name: e.target.value })}
              onBlur={() => setShownName(inputs.name)}
              onKeyDown={(e) => e.key === "Enter" && setShownName(inputs.name)}
            />
          </label>
          <label>
            Pronouns
            <select id="pron" value={inputs.pronoun} onChange={(e) => change({ pronoun: e.target.value as Pronoun })}>
              <option value="he">He / his / him</option>
              <option value="she">She / her</option>
              <option value="they">They / their / them</option>
            </select>
          </label>
          <label>
            Skill level (opening sentence)
            <select id="skill" value={inputs.skill} onChange={(e) => change({ skill: e.target.value })}>
              <option value="">None</option>
              {SKILLS.map(([value, label]) => (
                <option key={value} value={value}>
                  {label}
                </option>
              ))}
            </select>
          </label>
          <label>
            Subject line
            <select id="subject" value={inputs.subject} onChange={(e) => change({ subject: e.target.value })}>
              <option value="">None</option>
              {Object.keys(SUBJECT_LINES).map((s) => (
                <option key={s} value={s}>
                  {s}
                </option>
              ))}
            </select>
          </label>
          <label>
            Style
            <select id="style" value={inputs.style} onChange={(e) => changeStyle(e.target.value)}>
              {STYLES.map((s) => (
                <option key={s.id} value={s.name}>
                  {s.name}
                </option>
              ))}
              <option value={MIX}>All 5 styles mixed</option>
            </select>
          </label>
        </div>
      </section>

      <section className="panel">
        <h3>2. Levels and sentences</h3>
        <p className="muted">Pick a level per category. The sentence box picks one at random, or choose your own. 🎲 = a different one.</p>
        <div className="setall">
          Set all:
          {SET_ALL.map(([key, label]) => (
            <button key={key} type="button" data-all={key} onClick={() => setAll(key)}>
              {label}
            </button>
          ))}
        </div>
        <div id="cats">
          {CATS.map(([cat, label]) => {
            const pool = pools[cat];
            const pinned = memory.current.chosen[cat];
            return (
              <div key={cat} id={`row-${cat}`} className={skipped(cat) ? "catrow skip" : "catrow"}>
                <span className="catlabel">{label}</span>
                <select id={`lvl-${cat}`} value={inputs.levels[cat]} onChange={(e) => changeLevel(cat, e.target.value)}>
                  {LEVELS.map(([k, l]) => (
                    <option key={k} value={k}>
                      {l}
                    </option>
                  ))}
                  <option value="skip">Skip this category</option>
                </select>
                <select
                  id={`pick-${cat}`}
                  disabled={skipped(cat)}
                  value={skipped(cat) || pinned === undefined ? "" : String(pinned)}
                  onChange={(e) => choose(cat, e.target.value)}
                >
                  {skipped(cat) ? (
                    <option value="">(skipped)</option>
                  ) : (
                    <>
                      <option value="">🎲 Random ({pool.length} to choose from)</option>
                      {pool.map((entry, i) => (
                        <option key={i} value={String(i)}>
                          {fillEnglish(entry.en, shown, inputs.pronoun, inputs.term)}
                        </option>
                      ))}
                    </>
                  )}
                </select>
                <button type="button" className="dice" data-dice={cat} title="A different sentence" onClick={() => dice(cat)}>
                  🎲
                </button>
              </div>
            );
          })}
        </div>
      </section>

      <details id="headerBox" className="panel">
        <summary>Optional header line (class, term, performance)</summary>
        <div className="fields">
          <label className="tick">
            <input id="useHeader" type="checkbox" checked={inputs.useHeader} onChange={(e) => change({ useHeader: e.target.checked })} />
            Add a header line to the report
          </label>
          <label>
            Class
            <input id="className" placeholder="e.g. Tuesday 5:00 PM" value={inputs.className} onChange={(e) => change({ className: e.target.value })} />
          </label>
          <label>
            Term
            <select id="term" value={inputs.term} onChange={(e) => change({ term: e.target.value })}>
              {TERMS.map((t) => (
                <option key={t} value={t}>
                  {t}
                </option>
              ))}
            </select>
          </label>
          <label>
            Performance
            <select id="perf" value={inputs.perf} onChange={(e) => change({ perf: e.target.value })}>
              <option value="">None</option>
              {PERFORMANCES.map((p) => (
                <option key={p} value={p}>
                  {p}
                </option>
              ))}
            </select>
          </label>
        </div>
      </details>

      <div className="actions">
        <button id="generate" type="button" className="primary" onClick={() => run(inputs, false)}>
          ✨ Generate report
        </button>
        <button id="reroll" type="button" onClick={reroll}>
          🎲 New sentences, same levels
        </button>
        <button id="copyAll" type="button" className="copy" onClick={() => copy([out.en, out.cn].filter((t) => t.trim()).join("\n\n"), "English + Chinese")}>
          📋 Copy English + Chinese
        </button>
        <button
          id="clear"
          type="button"
          onClick={() => {
            setOut({ en: "", cn: "", pa: "" });
            say("Cleared.");
          }}
        >
          Clear
        </button>
      </div>
      <div id="status" className={status.err ? "status err" : "status"}>
        {status.text}
      </div>

      <div className="outputs">
        <div className="out">
          <div className="outhead">
            <h3>English</h3>
            <button type="button" className="copy" data-copy="outEn" onClick={() => copy(out.en, "English")}>
              📋 Copy English
            </button>
          </div>
          <textarea id="outEn" placeholder="The English report appears here. You can edit it." value={out.en} onChange={(e) => setOut({ ...out, en: e.target.value })} />
        </div>
        <div className="out">
          <div className="outhead">
            <h3>Chinese (matches the English)</h3>
            <button type="button" className="copy" data-copy="outCn" onClick={() => copy(out.cn, "Chinese")}>
              📋 Copy Chinese
            </button>
          </div>
          <textarea id="outCn" placeholder="The Chinese report appears here." value={out.cn} onChange={(e) => setOut({ ...out, cn: e.target.value })} />
        </div>
        <div className="out">
          <div className="outhead">
            <h3>Parent summary</h3>
            <button type="button" className="copy" data-copy="outPa" onClick={() => copy(out.pa, "Parent summary")}>
              📋 Copy
            </button>
          </div>
          <select id="plang" value={inputs.plang} onChange={(e) => change({ plang: e.target.value })}>
            {LANGS.map(([k, l]) => (
              <option key={k} value={k}>
                {l}
              </option>
            ))}
          </select>
          <textarea id="outPa" placeholder="A general summary, one line per category." value={out.pa} onChange={(e) => setOut({ ...out, pa: e.target.value })} />
          <p className="muted small">
            General, not word-for-word: one line per category you chose. Skill and subject lines are English/Chinese only. Japanese,
            Korean and Vietnamese: AI translation, not reviewed by a person.
          </p>
        </div>
      </div>

      <details className="panel">
        <summary>My own sentences (saved on this computer)</summary>
        <p className="muted">
          Use [Name], [his/her], [him/her], [himself/herself], [he/she]. Your sentences join the pool for that category and level in
          every style.
        </p>
        <div className="fields">
          <label>
            Category
            <select id="mCat" value={form.cat} onChange={(e) => setForm({ ...form, cat: e.target.value })}>
              {CATS.map(([k, l]) => (
                <option key={k} value={k}>
                  {l}
                </option>
              ))}
            </select>
          </label>
          <label>
            Level
            <select id="mLvl" value={form.lvl} onChange={(e) => setForm({ ...form, lvl: e.target.value })}>
              {LEVELS.map(([k, l]) => (
                <option key={k} value={k}>
                  {l}
                </option>
              ))}
            </select>
          </label>
          <label className="wide">
            English
            <input id="mEn" value={form.en} onChange={(e) => setForm({ ...form, en: e.target.value })} />
          </label>
          <label className="wide">
            Chinese (optional)
            <input id="mCn" value={form.cn} onChange={(e) => setForm({ ...form, cn: e.target.value })} />
          </label>
        </div>
        <div className="actions">
          <button id="mAdd" type="button" className="primary" onClick={addMine}>
            Save sentence
          </button>
          <button id="mExport" type="button" onClick={exportFile}>
            Export my sentences
          </button>
          <button type="button" onClick={() => importBox.current?.click()}>
            Import
          </button>
          <input id="mImport" ref={importBox} type="file" accept=".json,application/json" hidden onChange={importFile} />
        </div>
        <div id="mList">
          {mine.length === 0 ? (
            <p className="muted">No sentences of your own yet.</p>
          ) : (
            mine.map((m, i) => (
              <div key={i} className="mine">
                <div className="muted small">
                  {m.cat} · {m.lvl}
                </div>
                <div>{m.en}</div>
                {m.cn && <div>{m.cn}</div>}
                <button type="button" onClick={() => deleteMine(i)}>
                  Delete
                </button>
              </div>
            ))
          )}
        </div>
      </details>
      <textarea ref={copyBox} className="offscreen" readOnly aria-hidden="true" tabIndex={-1} />
    </div>
  );
}
