// Prints the text of the X display's primary selection, as a middle click
// would paste it: the window tests read with it what the chat window shows.
//
//   tavrin-x-selection
//
// Exit status 1 when nothing is selected.
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY));
  if (text == nullptr) return 1;
  std::fputs(text, stdout);
  g_free(text);
  return 0;
}
