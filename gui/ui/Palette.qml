// The application's colour theme: one flag, eight colours, each a light/dark pair.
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
}
