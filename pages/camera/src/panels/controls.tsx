// The few controls every tool is built from: a slider, a switch and a row of choices.

import { useId, type ReactNode } from "react";

export function Slider({
  label,
  value,
  min,
  max,
  step = 1,
  display,
  disabled = false,
  onChange,
  note,
}: {
  label: string;
  value: number;
  min: number;
  max: number;
  step?: number;
  /** Shown instead of the plain number. */
  display?: string;
  disabled?: boolean;
  onChange: (value: number) => void;
  note?: ReactNode;
}) {
  const id = useId();
  return (
    <div className={`slider${disabled ? " dim" : ""}`}>
      <div className="slider-head">
        <label htmlFor={id}>{label}</label>
        <span className="value">{display ?? String(value)}</span>
      </div>
      <input
        id={id}
        type="range"
        min={min}
        max={max}
        step={step}
        value={value}
        disabled={disabled}
        aria-valuetext={display}
        onChange={(e) => onChange(Number(e.target.value))}
      />
      {note && <small className="note">{note}</small>}
    </div>
  );
}

export function Switch({
  label,
  hint,
  on,
  disabled = false,
  onChange,
}: {
  label: string;
  hint?: string;
  on: boolean;
  disabled?: boolean;
  onChange: (on: boolean) => void;
}) {
  const id = useId();
  return (
    <div className={`switch-row${disabled ? " dim" : ""}`}>
      <div className="switch-text">
        <span id={id}>{label}</span>
        {hint && <small className="hint">{hint}</small>}
      </div>
      <button
        type="button"
        role="switch"
        aria-checked={on}
        aria-labelledby={id}
        disabled={disabled}
        className={`switch${on ? " on" : ""}`}
        onClick={() => onChange(!on)}
      >
        <span className="knob" />
      </button>
    </div>
  );
}

export interface ChoiceOption<T extends string> {
  value: T;
  label: ReactNode;
  tooltip?: string;
  /** An accessible name when the label is not plain text. */
  name?: string;
}

export function ChoiceRow<T extends string>({
  options,
  value,
  onChange,
  columns,
  label,
  disabled = false,
}: {
  options: ChoiceOption<T>[];
  value: T | null;
  onChange: (value: T) => void;
  columns?: number;
  /** The group's label. */
  label?: string;
  disabled?: boolean;
}) {
  return (
    <div
      className={`choice-row${disabled ? " dim" : ""}`}
      role="group"
      aria-label={label}
      style={{ gridTemplateColumns: `repeat(${columns ?? options.length}, minmax(0, 1fr))` }}
    >
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          aria-pressed={o.value === value}
          aria-label={o.name}
          title={o.tooltip}
          disabled={disabled}
          className={o.value === value ? "chosen" : undefined}
          onClick={() => onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function Section({ title, children, id }: { title?: string; children: ReactNode; id?: string }) {
  return (
    <section className="panel-section" id={id}>
      {title && <h3>{title}</h3>}
      {children}
    </section>
  );
}
