// The floor for the start-up benchmark: a plain GTK window with one web view showing a static
// page, the same size as the main window. Nothing of the program is linked in.
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage = R"(<!DOCTYPE html>
<html lang="de"><head><meta charset="UTF-8"><title>Bare</title>
<style>
  body { margin: 0; font-family: sans-serif; background: #f6f7f9; color: #1b1f24; }
  header { background: #3a5bd9; color: #fff; padding: 16px; font-size: 20px; }
  p { padding: 0 16px; }
  button { margin: 16px; padding: 10px 24px; background: #e4572e; color: #fff; border: 0; }
</style></head>
<body><header>Bare WebKitGTK</header><p>A static page, painted once.</p><button>Start</button></body></html>
)";

// Said on stderr, so the benchmark can put the page's steps beside the program's own marks.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static constexpr const char* kSteps[] = {"started", "redirected", "committed", "finished"};
  fprintf(stderr, "bare page %s\n", kSteps[event]);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare WebKitGTK");
  gtk_window_set_default_size(GTK_WINDOW(window), 380, 770);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
