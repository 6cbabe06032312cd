export function CloudsSettings() {
  return <div />;
}
