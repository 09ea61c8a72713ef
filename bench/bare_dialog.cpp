// The start-up yardstick: a Qt program that shows one empty dialog of the given client size,
// modally, as the tool shows its main window. With "text", the dialog holds one label and one
// button: what any window with words in it pays for Qt's fonts and widgets on first use.
//
//   tirva-bare-dialog WIDTHxHEIGHT [text]
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    int width = 400;
    int height = 300;
    if (argc > 1 && std::sscanf(argv[1], "%dx%d", &width, &height) != 2) {
        std::fprintf(stderr, "usage: %s WIDTHxHEIGHT [text]\n", argv[0]);
        return 2;
    }
    QDialog dialog;
    dialog.setFixedSize(width, height);
    if (argc > 2 && std::strcmp(argv[2], "text") == 0) {
        auto* label = new QLabel(QStringLiteral("Подключите токен и выберите действие"), &dialog);
        label->move(10, 10);
        auto* button = new QPushButton(QStringLiteral("OK"), &dialog);
        button->move(10, 40);
    }
    return dialog.exec();
}
