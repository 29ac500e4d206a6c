// What assistive technologies see of the push buttons and the progress bar. Qt Quick 6.4 reports
// every item as enabled and sensitive, a disabled button too, and has no value for an item that
// is not one of its own controls. An item whose `push_button` property is true is exposed as a
// push button with the enabled state it really has; one whose `progress_percent` property exists
// is exposed as a progress bar whose value is that percentage.
#pragma once

namespace kestrune::gui {

// Installs the interface factory once; as for the password fields, it must come after Qt
// Quick's own so that it is asked first.
void install_control_accessibility();

}  // namespace kestrune::gui
