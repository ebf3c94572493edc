// tavrin-ai-chat: the desktop chat window.
#include "ai-chat/main/window/gtk_shell.hpp"

int main(int argc, char** argv) { return tavrin::chat::chat_main(argc, argv); }
