// The developer pages' plain text screen and their start.

import { useEffect, useState, useSyncExternalStore } from "react";
import type { PageEnv } from "../env";
import { errorText, type Host } from "../host";
import { colourTest } from "./colortest";
import { LineLog, runSpike } from "./spike_page";

function Lines({ log, page }: { log: LineLog; page: string }) {
  const lines = useSyncExternalStore(log.subscribe, () => log.lines);
  return (
    <main className={`page-${page}`} data-testid={`page-${page}`}>
      <pre>{lines.join("\n")}</pre>
    </main>
  );
}

export function SpikePage({ host, env }: { host: Host; env: PageEnv }) {
  const [log] = useState(() => new LineLog(13));
  useEffect(() => {
    const run = runSpike({ host, env, log: log.add });
    window.addEventListener("pagehide", run.leave);
    return () => {
      window.removeEventListener("pagehide", run.leave);
      run.leave();
    };
  }, [host, env, log]);
  return <Lines log={log} page="spike" />;
}

export function ColourTestPage({ host }: { host: Host }) {
  const [log] = useState(() => new LineLog());
  useEffect(() => {
    let lines: string[];
    try {
      lines = colourTest();
    } catch (e) {
      lines = [`failed: ${errorText(e)}`];
    }
    lines.forEach(log.add);
    void host.invoke("spike_report", { report: JSON.stringify({ colortest: lines }) }).catch((e) => log.add(`error: ${errorText(e)}`));
  }, [host, log]);
  return <Lines log={log} page="colortest" />;
}
