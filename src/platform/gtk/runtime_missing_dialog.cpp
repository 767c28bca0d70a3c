/*
 * Reports the missing WebKitGTK runtime on stderr, then in a modal GTK error box, and returns once
 * that is dismissed.
 */
#include "platform/gtk/runtime_missing_dialog.h"

#include <gtk/gtk.h>

#include <cstdio>

namespace ombrelune::platform::gtk {

void show_runtime_missing_dialog() {
    const char* text =
        "O Ombrelune precisa do WebKitGTK para abrir. Instale o pacote libwebkit2gtk-4.1-0 "
        "e abra o Ombrelune de novo.";
    std::fprintf(stderr, "%s\n", text);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_OK, "%s", text);
    gtk_window_set_title(GTK_WINDOW(dialog), "Ombrelune");
    // Blocks in a nested main loop; the dialog outlives the answer, hence the destroy.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

}  // namespace ombrelune::platform::gtk
