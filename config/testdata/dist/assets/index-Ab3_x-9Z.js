import { greet } from "./shared-K9d-2LmQ.js";
document.getElementById("root").textContent = greet("orvane");
