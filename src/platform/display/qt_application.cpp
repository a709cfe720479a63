#include "platform/display/qt_application.h"

#include <QApplication>
#include <memory>

namespace qt_application {

namespace {

// Qt keeps references to argc and argv for the application's lifetime.
int argument_count = 1;
char program_name[] = "ferrolin-quodell";
char* arguments[] = {program_name, nullptr};

}  // namespace

void ensure() {
    // Leaked on purpose: Qt's own objects refer to it until the process ends.
    if (QCoreApplication::instance() == nullptr) new QApplication(argument_count, arguments);
}

bool exists() {
    return QCoreApplication::instance() != nullptr;
}

}  // namespace qt_application
