import "./styles/index.css";
import { boot } from "./boot";
import { startScreen } from "./screens";

boot(startScreen);
