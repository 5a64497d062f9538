export const k_product_name = "Vesk";

/** The main window's frame; its views fill the content area. */
export function MainWindow() {
  return (
    <div class="vesk-main">
      <header class="vesk-main-header">
        <span class="vesk-main-brand">{k_product_name}</span>
      </header>
      <main class="vesk-main-content" />
    </div>
  );
}
