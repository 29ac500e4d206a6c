// The application's colour theme: one flag, eight colours, each a light/dark pair, and the few
// colours of the screens outside those eight.
//
// Every file reaches it as K.Palette after `import Kestrune as K`: unqualified, `Palette` names
// QtQuick's own type of that name.
pragma Singleton
import QtQuick

QtObject {
    // Never stored: every launch starts light unless start-up says otherwise.
    property bool dark_scheme: false

    readonly property color accent: dark_scheme ? "#588CFF" : "#2563EB"
    readonly property color window_background: dark_scheme ? "#16171B" : "#F5F6F8"
    readonly property color border: dark_scheme ? "#33353B" : "#D1D5DB"
    readonly property color danger: dark_scheme ? "#F87171" : "#DC2626"
    readonly property color text_primary: dark_scheme ? "#E8E9ED" : "#1A1A1F"
    readonly property color text_secondary: dark_scheme ? "#9CA3AF" : "#6B7280"
    readonly property color success: dark_scheme ? "#34D399" : "#16A34A"
    readonly property color card_background: dark_scheme ? "#1F2126" : "#FFFFFF"

    // A marked row of the file picker: a pair of its own, chosen by the same flag.
    readonly property color selection_background: dark_scheme ? "#2A3F66" : "#DBE7FF"
    // The label of the selected information tab, on the accent in both schemes.
    readonly property color selected_tab_text: "#FFFFFF"
    // The toolkit's about panel and its card keep the toolkit's own light look in both schemes.
    readonly property color about_background: "#FFFFFF"
    readonly property color about_name: "#1A1A1F"
    readonly property color about_version: "#4B5563"
}
