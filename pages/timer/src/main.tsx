import { createRoot } from "react-dom/client";
import { App } from "./App";
import { beep } from "./beep";
import "./style.css";

createRoot(document.getElementById("root")!).render(<App now={() => Date.now()} beep={beep} />);
