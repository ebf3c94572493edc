// A TCP port for a server a test starts, as ai-server/tests/server_process.cpp's
// free_port picks one: below the kernel's ephemeral range (32768 up), so that
// no outgoing connection of the tests beside it takes the port while its
// server restarts or binds it anew on other addresses. Checked free on every
// address, where the server may bind it.
import { createServer } from "node:net";

const lowest = 20000;
const highest = 32767;

const bindsOnEveryAddress = (port) =>
  new Promise((resolve) => {
    const probe = createServer();
    probe.once("error", () => resolve(false));
    probe.listen({ port, host: "0.0.0.0", exclusive: true }, () => probe.close(() => resolve(true)));
  });

export async function freePort() {
  for (;;) {
    const port = lowest + Math.floor(Math.random() * (highest - lowest + 1));
    if (await bindsOnEveryAddress(port)) return port;
  }
}
