// Why a screen's data could not be loaded, with a button to ask again; nothing while there is no error.
export function LoadFailed({ error, onRetry }: { error: Error | null | undefined; onRetry: () => void }) {
  if (!error) return null;
  return (
    <p class="message error" role="alert">
      {error.message}{" "}
      <button type="button" onClick={onRetry}>
        Retry
      </button>
    </p>
  );
}
