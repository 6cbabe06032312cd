// The navigation's search box: films, shows and episodes as you type. The focus stays in the box while the arrow
// keys move through the answers (a combobox with a list of options), so typing can go on at any time.
import { useEffect, useRef, useState } from "preact/hooks";
import { isAbort } from "../api";
import { useApp } from "../context";
import { hitHref, hitLabel, moveActive, SEARCH_PAUSE_MS } from "../librarySearch";
import type { LibraryHit } from "../types";

type State =
  | { status: "idle" }
  | { status: "loading"; hits: LibraryHit[] }
  | { status: "done"; hits: LibraryHit[]; query: string }
  | { status: "error"; message: string };

const LIST_ID = "library-search-results";
const optionId = (index: number) => `library-search-option-${index}`;

export function Search() {
  const { api, navigate, epoch } = useApp();
  const [text, setText] = useState("");
  const [state, setState] = useState<State>({ status: "idle" });
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(-1);
  const box = useRef<HTMLDivElement>(null);

  // Each change of the text waits for a pause, then asks; a newer text cancels the older question.
  useEffect(() => {
    const q = text.trim();
    if (!q) {
      setState({ status: "idle" });
      return;
    }
    const abort = new AbortController();
    setState((s) => ({ status: "loading", hits: s.status === "done" || s.status === "loading" ? s.hits : [] }));
    const timer = setTimeout(() => {
      api.searchLibrary(q, abort.signal).then(
        (hits) => {
          setState({ status: "done", hits, query: q });
          setActive(-1);
        },
        (e) => !isAbort(e) && setState({ status: "error", message: e instanceof Error ? e.message : String(e) }),
      );
    }, SEARCH_PAUSE_MS);
    return () => {
      clearTimeout(timer);
      abort.abort();
    };
  }, [api, text, epoch]);

  // A click anywhere else closes the list.
  useEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", onDown);
    return () => document.removeEventListener("pointerdown", onDown);
  }, [open]);

  const hits = state.status === "done" || state.status === "loading" ? state.hits : [];
  const showList = open && state.status !== "idle";

  const go = (hit: LibraryHit) => {
    setOpen(false);
    setText("");
    setActive(-1);
    navigate(hitHref(hit));
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      // The arrows belong to the list here, not to moving the focus across the page.
      e.preventDefault();
      setOpen(true);
      setActive((a) => moveActive(a, hits.length, e.key as "ArrowDown" | "ArrowUp"));
    } else if (e.key === "Enter") {
      // The result chosen with the arrows; else the first, but only of the answer to the text as it stands (the
      // list kept while a newer question is asked is the older text's).
      const current = state.status === "done" && state.query === text.trim();
      const hit = hits[active] ?? (showList && current ? hits[0] : undefined);
      if (hit) {
        e.preventDefault();
        go(hit);
      }
    } else if (e.key === "Escape") {
      if (showList) {
        e.preventDefault();
        e.stopPropagation();
        setOpen(false);
        setActive(-1);
      } else if (text) {
        e.preventDefault();
        setText("");
      }
    }
  };

  let status = "";
  if (state.status === "loading" && hits.length === 0) status = "Searching…";
  else if (state.status === "done" && hits.length === 0) status = `No matches for “${state.query}”`;
  else if (state.status === "error") status = `Search failed: ${state.message}`;

  return (
    <div class="search" ref={box}>
      <input
        type="search"
        role="combobox"
        aria-label="Search films, shows and episodes"
        placeholder="Search"
        autocomplete="off"
        spellcheck={false}
        aria-autocomplete="list"
        aria-expanded={showList}
        aria-controls={LIST_ID}
        aria-activedescendant={showList && active >= 0 && active < hits.length ? optionId(active) : undefined}
        value={text}
        onInput={(e) => {
          setText((e.target as HTMLInputElement).value);
          setOpen(true);
        }}
        onFocus={() => setOpen(true)}
        onKeyDown={onKeyDown}
      />
      <div class="search-popup" hidden={!showList}>
        <ul id={LIST_ID} role="listbox" aria-label="Search results" hidden={hits.length === 0}>
          {hits.map((hit, index) => {
            const label = hitLabel(hit);
            return (
              <li
                key={`${hit.kind}-${hit.kind === "show" ? hitHref(hit) : hit.id}`}
                id={optionId(index)}
                role="option"
                aria-selected={index === active}
                class={index === active ? "active" : undefined}
                // Keeps the focus in the box; the click then opens the answer.
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => go(hit)}
              >
                <span class="search-title">{label.title}</span>
                <span class="search-detail">{label.detail}</span>
              </li>
            );
          })}
        </ul>
        <p class={`search-status${state.status === "error" ? " error" : ""}`} role="status">
          {showList ? status : ""}
        </p>
      </div>
    </div>
  );
}
