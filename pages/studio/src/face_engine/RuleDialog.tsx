import { useState } from "react";
import { RULE_TEXT, RULE_TICK, RULE_TITLE } from "./mask_rule";

/** The classroom-only rule in the #fit box: Agree only once ticked. */
export function RuleDialog({ onAnswer }: { onAnswer(ok: boolean): void }) {
  const [ticked, setTicked] = useState(false);
  return (
    <div id="fit" role="dialog" aria-modal="true" aria-labelledby="ruleTitle">
      <div className="fit-box">
        <h2 id="ruleTitle">{RULE_TITLE}</h2>
        {RULE_TEXT.map((p) => (
          <p key={p}>{p}</p>
        ))}
        <label>
          <input type="checkbox" checked={ticked} onChange={(e) => setTicked(e.target.checked)} /> {RULE_TICK}
        </label>
        <div className="row">
          <button type="button" className="primary" disabled={!ticked} onClick={() => onAnswer(true)}>
            Agree
          </button>
          <button type="button" onClick={() => onAnswer(false)}>
            Cancel
          </button>
        </div>
      </div>
    </div>
  );
}
