export function RewritePrompt() {
  return <div class="vesk-rewrite-prompt" />;
}
