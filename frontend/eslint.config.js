// Lint rules that catch real faults in hooks: rules-of-hooks (hooks called conditionally) and
// exhaustive-deps (effects that read stale values). Formatting is not linted.
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";

export default [
  { ignores: ["dist/**", "node_modules/**", "test-artifacts/**"] },
  {
    files: ["src/**/*.{ts,tsx}"],
    languageOptions: { parser: tseslint.parser, parserOptions: { ecmaFeatures: { jsx: true } } },
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      // useLoad and usePoll take a dependency list like useEffect does: their callers are checked too.
      "react-hooks/exhaustive-deps": ["error", { additionalHooks: "(useLoad|usePoll)" }],
    },
  },
];
