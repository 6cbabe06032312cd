import { useState } from "preact/hooks";

export function TokenPrompt({ hadToken, onSave }: { hadToken: boolean; onSave: (token: string) => void }) {
  const [value, setValue] = useState("");
  return (
    <div class="overlay" role="dialog" aria-modal="true" aria-labelledby="token-title">
      <form
        class="dialog"
        onSubmit={(e) => {
          e.preventDefault();
          if (value.trim()) onSave(value.trim());
        }}
      >
        <h2 id="token-title">Access token</h2>
        <p>{hadToken ? "The saved access token was not accepted. Enter the current one." : "This server asks for its access token."}</p>
        <input
          type="password"
          name="token"
          autoFocus
          autoComplete="current-password"
          placeholder="Access token"
          value={value}
          onInput={(e) => setValue((e.target as HTMLInputElement).value)}
        />
        <button type="submit" class="primary">
          Continue
        </button>
      </form>
    </div>
  );
}
