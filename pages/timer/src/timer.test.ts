import { describe, expect, it } from "vitest";
import { formatSeconds, lengthFromBoxes, TimerState } from "./timer";

describe("the display format", () => {
  it.each([
    [0, "00:00"],
    [-3, "00:00"],
    [0.2, "00:01"],
    [59.01, "01:00"],
    [65, "01:05"],
    [300, "05:00"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [10_800, "3:00:00"],
    [3723, "1:02:03"],
  ])("%s s reads %s", (s, text) => {
    expect(formatSeconds(s)).toBe(text);
  });
});

describe("the length from the boxes", () => {
  it.each([
    ["180", "59", 10_800],
    ["0", "0", 1],
    ["", "", 1],
    ["abc", "30", 30],
    ["2", "x", 120],
    ["1.5", "0", 90],
    ["0", "0.4", 1],
    ["-5", "10", 1],
    ["10", "", 600],
  ])("%s min %s s is %s s", (m, s, length) => {
    expect(lengthFromBoxes(m, s)).toBe(length);
  });
});

function timer() {
  const clock = { now: 0 };
  const t = new TimerState(() => clock.now);
  const run = (ms: number) => {
    // The 200 ms interval as the page runs it.
    let ended = false;
    for (let passed = 0; passed < ms && t.running; ) {
      const step = Math.min(200, ms - passed);
      clock.now += step;
      passed += step;
      ended = t.tick() || ended;
    }
    return ended;
  };
  return { t, clock, run };
}

describe("the countdown", () => {
  it("runs down to 00:00, ends once and starts again from its length", () => {
    const { t, run } = timer();
    t.setLength(60);
    expect(t.toggle()).toBe(true);
    expect(t.label).toBe("Pause");
    run(59_100);
    expect(t.display()).toBe("00:01");
    expect(run(1_000)).toBe(true);
    expect([t.display(), t.done, t.running, t.label]).toEqual(["00:00", true, false, "Start"]);
    t.toggle();
    expect([t.display(), t.done]).toEqual(["01:00", false]);
  });

  it("keeps the paused value as its length", () => {
    const { t, run } = timer();
    t.setLength(300);
    t.toggle();
    run(120_000);
    t.toggle();
    expect([t.display(), t.label, t.length]).toEqual(["03:00", "Resume", 180]);
    t.toggle();
    expect(run(200_000)).toBe(true);
    t.toggle();
    expect(t.display()).toBe("03:00");
  });

  it("ends rather than pausing when the time ran out since the last tick", () => {
    const { t, clock, run } = timer();
    t.setLength(60);
    t.toggle();
    run(59_900);
    clock.now += 150;
    expect(t.toggle()).toBe(false);
    expect([t.done, t.label, t.length]).toEqual([true, "Start", 60]);
    t.toggle();
    expect(t.display()).toBe("01:00");
  });

  it("stops on reset and takes the new length", () => {
    const { t, run } = timer();
    t.toggle();
    run(10_000);
    t.reset(120);
    expect([t.running, t.label, t.display()]).toEqual([false, "Start", "02:00"]);
  });
});

describe("the stopwatch", () => {
  it("floors its value and resumes a pause at 1:05 from 1:05", () => {
    const { t, clock, run } = timer();
    t.setMode("up", 300);
    expect(t.display()).toBe("00:00");
    t.toggle();
    run(65_000);
    clock.now += 150; // between two ticks
    t.toggle();
    expect([t.display(), t.label]).toEqual(["01:05", "Resume"]);
    clock.now += 30_000; // paused time does not count
    t.toggle();
    run(1_000);
    expect(t.display()).toBe("01:06");
    t.reset(300);
    expect(t.display()).toBe("00:00");
  });
});
