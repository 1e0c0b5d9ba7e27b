// A GTK3 text view for the click tests: a 400x300 window at the top left corner whose text view
// reports on standard output, one line each, "ready" once it is mapped, then "press B",
// "double B", "triple B" and "release B" for the button events GTK delivers to it.
#include <gtk/gtk.h>

#include <cstdio>

static void report(const char *what, unsigned button) {
    printf("%s %u\n", what, button);
    fflush(stdout);
}

static gboolean on_press(GtkWidget *, GdkEventButton *event, gpointer) {
    switch (event->type) {
    case GDK_BUTTON_PRESS:
        report("press", event->button);
        break;
    case GDK_2BUTTON_PRESS:
        report("double", event->button);
        break;
    case GDK_3BUTTON_PRESS:
        report("triple", event->button);
        break;
    default:
        break;
    }
    return FALSE;
}

static gboolean on_release(GtkWidget *, GdkEventButton *event, gpointer) {
    report("release", event->button);
    return FALSE;
}

static gboolean on_map(GtkWidget *, GdkEvent *, gpointer) {
    printf("ready\n");
    fflush(stdout);
    return FALSE;
}

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    GtkWidget *view = gtk_text_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), nullptr);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_release), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
