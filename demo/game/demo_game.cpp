// A stand-in for Brindlemoor in the demo release: a small window that says
// which release is running and whether the launcher handed it a play token.
// The token is a credential, so only its length and last four characters are
// shown, in the window and on standard output. Without a display it prints
// the same lines and exits; with one it exits when its window is closed.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace {

constexpr const char* PLAY_TOKEN_VARIABLE = "LARKSPUR_PLAYTOKEN";
constexpr std::size_t SHOWN_TAIL = 4;
// Shorter tokens are not shown at all: four characters would be most of one.
constexpr std::size_t SHORTEST_WITH_TAIL = 12;

std::string token_line() {
    const char* token = std::getenv(PLAY_TOKEN_VARIABLE);
    if (token == nullptr || *token == '\0') return "No play token";
    const std::string text(token);
    std::string line = "Play token received: ";
    bool printable_tail = text.size() >= SHORTEST_WITH_TAIL;
    for (std::size_t i = text.size() - std::min(text.size(), SHOWN_TAIL); i < text.size(); ++i)
        printable_tail = printable_tail && text[i] > ' ' && text[i] < 0x7f;
    line +=
        printable_tail ? "\xE2\x80\xA6" + text.substr(text.size() - SHOWN_TAIL) : "\xE2\x80\xA6";
    return line + " (" + std::to_string(text.size()) + " characters)";
}

// The release's version, from version.txt beside the executable.
std::string release_line() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    std::string version;
    if (!error) std::getline(std::ifstream(self.parent_path() / "version.txt"), version);
    return version.empty() ? "Brindlemoor demo" : "Brindlemoor demo, release " + version;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> lines = {release_line(), token_line()};
    for (const auto& line : lines)
        std::cout << line << '\n';
    std::cout.flush();
    if (!gtk_init_check(&argc, &argv)) return EXIT_SUCCESS;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Brindlemoor");
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 240);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(box), 24);
    for (const auto& line : lines)
        gtk_box_pack_start(GTK_BOX(box), gtk_label_new(line.c_str()), TRUE, TRUE, 0);
    GtkWidget* quit = gtk_button_new_with_label("Quit");
    g_signal_connect_swapped(quit, "clicked", G_CALLBACK(gtk_widget_destroy), window);
    gtk_box_pack_start(GTK_BOX(box), quit, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    gtk_widget_show_all(window);
    gtk_main();
    return EXIT_SUCCESS;
}
