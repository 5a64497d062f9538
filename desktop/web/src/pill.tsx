// The recording pill's document (pill.html): always loaded, so it carries
// only the pill's screen and style sheet, not the main window's.
import "./styles/pill-window.css";
import { render } from "preact";
import { boot } from "./boot";
import { logInfo } from "./log";
import { RecordingPill } from "./windows/RecordingPill";

boot((label, _setup, root) => {
  logInfo(`[overlay] booting in window label=${label}`);
  render(<RecordingPill />, root);
});
