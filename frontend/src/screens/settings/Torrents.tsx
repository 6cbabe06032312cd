export function TorrentsSettings() {
  return <div />;
}
