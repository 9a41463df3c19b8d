// The "Ask how to…" box under the picture and the help window it opens. Article texts become
// text and bold elements only: nothing in them is ever read as markup.

import { useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { contentPath, pageEnv } from "../env";
import type { HelpArticle } from "./articles";
import { articleById, boldRuns, searchHelp, SUGGESTIONS, topics } from "./search";

/** What the help window shows: the index or an article, and the articles to go back to. */
export interface HelpView {
  shown: "index" | string | null;
  history: string[];
}

export const HELP_CLOSED: HelpView = { shown: null, history: [] };

export type HelpAction =
  | { type: "index" }
  | { type: "open"; id: string } // from outside the window: starts a fresh history
  | { type: "follow"; id: string } // a link inside the window
  | { type: "back" }
  | { type: "close" };

export function helpReducer(view: HelpView, action: HelpAction): HelpView {
  switch (action.type) {
    case "index":
      return { shown: "index", history: [] };
    case "open":
      return articleById(action.id) ? { shown: action.id, history: [] } : view;
    case "follow":
      if (!articleById(action.id)) return view;
      return { shown: action.id, history: view.shown ? [...view.history, view.shown] : [] };
    case "back":
      return view.history.length
        ? { shown: view.history[view.history.length - 1], history: view.history.slice(0, -1) }
        : view;
    case "close":
      return HELP_CLOSED;
  }
}

function Rich({ text }: { text: string }) {
  return (
    <>
      {boldRuns(text).map((r, i) => (r.bold ? <b key={i}>{r.text}</b> : <span key={i}>{r.text}</span>))}
    </>
  );
}

function ArticleView({ article, follow }: { article: HelpArticle; follow: (id: string) => void }) {
  const env = pageEnv();
  const [pressShown, setPressShown] = useState(true);
  useEffect(() => {
    setPressShown(true);
  }, [article.id]);
  const related = (article.related ?? []).map((id) => articleById(id)).filter((a): a is HelpArticle => !!a);
  const video = article.video ? contentPath(env, `/help/${article.video}`) : null;
  return (
    <div className="help-article" data-testid="help-article">
      <div className="help-text">
        <ol>
          {article.steps.map((s, i) => (
            <li key={i}>
              <Rich text={s} />
            </li>
          ))}
        </ol>
        {article.tip && (
          <p className="help-tip">
            <Rich text={article.tip} />
          </p>
        )}
        {related.length > 0 && (
          <p className="help-related">
            Also useful:{" "}
            {related.map((r, i) => (
              <span key={r.id}>
                {i > 0 && " · "}
                <button type="button" className="link" onClick={() => follow(r.id)}>
                  {r.title}
                </button>
              </span>
            ))}
          </p>
        )}
      </div>
      <div className="help-pictures">
        {video &&
          (article.video!.endsWith(".webp") ? (
            <img src={video} alt={`Video: ${article.title}`} />
          ) : (
            <video src={video} controls muted aria-label={`Video: ${article.title}`} />
          ))}
        {pressShown && (
          <figure>
            <img
              key={article.id}
              src={contentPath(env, `/help/${article.id}.webp`)}
              alt={`Where to press: ${article.title}`}
              onError={() => setPressShown(false)}
            />
            <figcaption>See the circle? That's where to press.</figcaption>
          </figure>
        )}
      </div>
    </div>
  );
}

function HelpWindow({ view, act }: { view: HelpView; act: (a: HelpAction) => void }) {
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const article = view.shown && view.shown !== "index" ? articleById(view.shown) : undefined;
  const title = article ? article.title : "All topics";

  // Focus moves into the window when it opens and goes back where it was when it closes.
  useLayoutEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    box.current?.focus();
    return () => {
      if (before && before.isConnected) before.focus();
    };
  }, []);
  // A new view starts at the top.
  useEffect(() => {
    box.current?.scrollTo?.(0, 0);
  }, [view.shown]);

  const onKey = (e: ReactKeyboardEvent) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      act({ type: "close" });
    }
  };
  return (
    <div
      className="help-backdrop"
      data-testid="help-backdrop"
      onMouseDown={(e) => e.target === e.currentTarget && act({ type: "close" })}
    >
      <div
        ref={box}
        className="help-window"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        onKeyDown={onKey}
        data-testid="help-window"
      >
        <div className="help-head">
          {view.history.length > 0 && (
            <button type="button" aria-label="Back" onClick={() => act({ type: "back" })}>
              ←
            </button>
          )}
          <h2 id={titleId}>{title}</h2>
          <button type="button" aria-label="Close help" onClick={() => act({ type: "close" })}>
            ✕
          </button>
        </div>
        {article ? (
          <ArticleView article={article} follow={(id) => act({ type: "follow", id })} />
        ) : (
          <div className="help-index">
            {topics().map((t) => (
              <section key={t.section}>
                <h3>{t.section}</h3>
                <ul>
                  {t.articles.map((a) => (
                    <li key={a.id}>
                      <button type="button" className="link" onClick={() => act({ type: "follow", id: a.id })}>
                        {a.title}
                      </button>
                    </li>
                  ))}
                </ul>
              </section>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}

/** Room for the result list: below the box when there is enough, else on the roomier side. */
export function listPlacement(box: { top: number; bottom: number }, viewHeight: number): { below: boolean; room: number } {
  const below = viewHeight - box.bottom;
  const above = box.top;
  return below >= 260 || below > above ? { below: true, room: below } : { below: false, room: above };
}

export function HelpBox() {
  const [view, setView] = useState<HelpView>(HELP_CLOSED);
  const act = (a: HelpAction) => setView((v) => helpReducer(v, a));
  const [query, setQuery] = useState("");
  const [focused, setFocused] = useState(false);
  const [place, setPlace] = useState({ below: true, room: 300 });
  const field = useRef<HTMLInputElement>(null);
  const wrap = useRef<HTMLDivElement>(null);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const listId = useId();

  useEffect(() => {
    const open = (e: Event) => {
      const id = (e as CustomEvent).detail;
      if (typeof id === "string") act({ type: "open", id });
    };
    window.addEventListener("qvcam-help", open);
    return () => {
      window.removeEventListener("qvcam-help", open);
      if (hideTimer.current) clearTimeout(hideTimer.current);
    };
  }, []);

  const results = searchHelp(query);
  const listShown = focused && query.trim() !== "";

  useLayoutEffect(() => {
    if (!listShown || !wrap.current) return;
    const r = wrap.current.getBoundingClientRect();
    setPlace(listPlacement(r, window.innerHeight));
  }, [listShown]);

  const openArticle = (id: string) => {
    setFocused(false);
    act({ type: "open", id });
  };
  const onKey = (e: ReactKeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter" && results.length > 0) {
      e.preventDefault();
      openArticle(results[0].id);
    } else if (e.key === "Escape") {
      setQuery("");
      field.current?.blur();
    }
  };

  return (
    <div className="help-box" ref={wrap}>
      <span className="help-box-label" aria-hidden="true">
        Ask how to…
      </span>
      <div className="help-field">
        <input
          ref={field}
          type="search"
          aria-label="Ask how to"
          placeholder="e.g. blur my room"
          value={query}
          onChange={(e) => {
            // Typing means the field has the focus, also when it came back from the help window.
            if (hideTimer.current) clearTimeout(hideTimer.current);
            setFocused(true);
            setQuery(e.target.value);
          }}
          onKeyDown={onKey}
          onFocus={() => {
            if (hideTimer.current) clearTimeout(hideTimer.current);
            setFocused(true);
          }}
          // A click on a result must still land: the list goes a moment later.
          onBlur={() => {
            hideTimer.current = setTimeout(() => setFocused(false), 150);
          }}
          aria-controls={listShown ? listId : undefined}
        />
        {query && (
          <button type="button" aria-label="Clear question" onClick={() => setQuery("")}>
            ✕
          </button>
        )}
      </div>
      <button type="button" onClick={() => act({ type: "index" })}>
        {" All topics"}
      </button>
      {listShown && (
        <div
          id={listId}
          role="region"
          aria-label="Help topics"
          className={`help-results ${place.below ? "below" : "above"}`}
          style={{ maxHeight: Math.max(80, place.room - 12) }}
          data-testid="help-results"
        >
          {results.length > 0 ? (
            <ul>
              {results.map((a) => (
                <li key={a.id}>
                  <button type="button" onMouseDown={(e) => e.preventDefault()} onClick={() => openArticle(a.id)}>
                    <span className="help-result-title">{a.title}</span>
                    <small>{a.section}</small>
                  </button>
                </li>
              ))}
            </ul>
          ) : (
            <div className="help-none">
              <p>Nothing found for "{query}". Try other words, like:</p>
              <ul>
                {SUGGESTIONS.map((s) => (
                  <li key={s}>
                    <button type="button" onMouseDown={(e) => e.preventDefault()} onClick={() => setQuery(s)}>
                      {s}
                    </button>
                  </li>
                ))}
              </ul>
              <button
                type="button"
                className="link"
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => {
                  setFocused(false);
                  act({ type: "index" });
                }}
              >
                See all topics
              </button>
            </div>
          )}
        </div>
      )}
      {view.shown && <HelpWindow view={view} act={act} />}
    </div>
  );
}
