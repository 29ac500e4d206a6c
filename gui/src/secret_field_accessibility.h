// What assistive technologies see of a password field. Qt Quick 6.4 hands the text of any text
// field to every client of the accessibility bus, masked or not; a field whose `secret_field`
// property is true is exposed instead as a password field named by its `accessible_name`, whose
// text is one mask character per character typed, and which cannot be written through the bus.
#pragma once

namespace kestrune::gui {

// Installs the interface factory once; it must come after Qt Quick's own, which the first
// loaded QtQuick import installs, so that it is asked first.
void install_secret_field_accessibility();

}  // namespace kestrune::gui
