import { describe, expect, it } from "vitest";
import { menuKey, type MenuMove } from "./menuKeys";

describe("menuKey", () => {
  const cases: [string, string, number, number, MenuMove][] = [
    ["down moves to the next choice", "ArrowDown", 1, 4, { focus: 2 }],
    ["down from the last goes round to the first", "ArrowDown", 3, 4, { focus: 0 }],
    ["up moves to the previous choice", "ArrowUp", 2, 4, { focus: 1 }],
    ["up from the first goes round to the last", "ArrowUp", 0, 4, { focus: 3 }],
    ["down with no choice in focus starts at the first", "ArrowDown", -1, 4, { focus: 0 }],
    ["up with no choice in focus starts at the last", "ArrowUp", -1, 4, { focus: 3 }],
    ["Home goes to the first", "Home", 2, 4, { focus: 0 }],
    ["End goes to the last", "End", 0, 4, { focus: 3 }],
    ["Escape closes", "Escape", 2, 4, "close"],
    ["Escape closes an empty menu too", "Escape", -1, 0, "close"],
    ["arrows in an empty menu do nothing", "ArrowDown", -1, 0, null],
    ["other keys are not the menu's", "Enter", 1, 4, null],
    ["letters are not the menu's", "k", 1, 4, null],
  ];
  it.each(cases)("%s", (_name, key, index, count, expected) => {
    expect(menuKey(key, index, count)).toEqual(expected);
  });
});
