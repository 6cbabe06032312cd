// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { screenFocusTarget } from "./focus";

// jsdom lays nothing out: everything counts as shown unless it carries `data-unseen`.
const visible = (el: HTMLElement) => !el.hasAttribute("data-unseen");

function page(html: string): HTMLElement {
  const root = document.createElement("div");
  root.innerHTML = html;
  return root;
}

describe("screenFocusTarget", () => {
  const cases: [string, string, string | undefined, string | null, number | null][] = [
    [
      "the control the screen names first",
      '<main><h1 id="t">Film</h1><form><input id="f"></form><a id="play" data-autofocus href="/play/1">Play</a></main>',
      undefined,
      "play",
      0,
    ],
    ["a named control that is disabled is passed over", '<main><h1 id="t">x</h1><button id="b" data-autofocus disabled>Go</button></main>', undefined, "t", 2],
    ["a named control that is not shown is passed over", '<main><h1 id="t">x</h1><button id="b" data-autofocus data-unseen>Go</button></main>', undefined, "t", 2],
    [
      "then the first field of a form",
      '<main><h1 id="t">Add</h1><form><input type="hidden" name="h"><select id="k" disabled></select><input id="name"><input id="path"></form></main>',
      undefined,
      "name",
      1,
    ],
    ["a search box outside a form is not a form's field", '<main><h1 id="t">Movies</h1><input id="q" type="search"></main>', undefined, "t", 2],
    ["then the main heading", '<main><h2 id="s">Row</h2><h1 id="t">Home</h1></main>', undefined, "t", 2],
    ["then the page itself", '<main id="m" aria-busy="true"></main>', undefined, "m", 3],
    ["nothing outside the page", '<header><a href="/" data-autofocus>Home</a></header>', undefined, null, null],
    [
      "a control asked for by the screen before comes before all",
      '<main><h1 id="t">Settings</h1><a id="add" data-testid="add-source" href="/new">Add</a><button id="p" data-autofocus>x</button></main>',
      '[data-testid="add-source"]',
      "add",
      -1,
    ],
    ["an asked-for control that is not there leaves the usual order", '<main><h1 id="t">Settings</h1></main>', '[data-testid="add-source"]', "t", 2],
  ];
  it.each(cases)("%s", (_name, html, requested, id, rank) => {
    const found = screenFocusTarget(page(html), visible, requested);
    expect(found?.element.id ?? null).toBe(id);
    expect(found?.rank ?? null).toBe(rank);
  });
});
