import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AccessGate } from "./frame/AccessGate";
import { Shell } from "./frame/Shell";
import "./styles.css";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <AccessGate>{(access) => <Shell access={access} />}</AccessGate>
  </StrictMode>,
);
