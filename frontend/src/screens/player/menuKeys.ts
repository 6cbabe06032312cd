// What a key does inside an open menu of choices: the arrows move to the next or previous choice (going
// round at either end, as a remote's repeated press expects), Home and End to the first and last, Escape
// closes it. Anything else is not the menu's (null).
export type MenuMove = { focus: number } | "close" | null;

export function menuKey(key: string, index: number, count: number): MenuMove {
  if (key === "Escape") return "close";
  if (count <= 0) return null;
  switch (key) {
    case "ArrowDown":
      return { focus: index < 0 ? 0 : (index + 1) % count };
    case "ArrowUp":
      return { focus: index < 0 ? count - 1 : (index - 1 + count) % count };
    case "Home":
      return { focus: 0 };
    case "End":
      return { focus: count - 1 };
    default:
      return null;
  }
}
