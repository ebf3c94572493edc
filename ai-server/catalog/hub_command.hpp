#pragma once
// `tavrin-ai-server --from-hub REPO[:QUANT] [PORT]`: a model of the public hub
// installed without a browser, through the running server's own catalog and
// installation routes, as the console would: the repository added to the
// catalog, one of its quantisations chosen, previewed, installed and followed
// until it ends. It says in sentences what it does; its exit status is 0
// once the model is served.
#include <string>
#include <vector>

namespace tavrin::server {

// `args` after the program name: "--from-hub", the repository (with an
// optional ":QUANT"), and optionally the server's port on this machine.
int install_from_hub(const std::vector<std::string>& args);

}  // namespace tavrin::server
