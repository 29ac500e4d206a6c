// The scroll view around a list of rows. Its scroll bars never lie over the rows, where they
// would take the clicks meant for them: there is no horizontal bar, the vertical one exists only
// while the rows overflow, and the rows then end where it begins.
import QtQuick
import QtQuick.Controls

ScrollView {
    id: view

    // The height of all the rows, from the model's count and the rows' fixed height. The list's
    // own count and content height change while it lays the rows out, and through the bar and
    // the rows' widths they would feed back into that layout.
    required property real rows_height

    // Rows are as wide as the view: their widths never count in the content size either.
    contentWidth: availableWidth
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
    ScrollBar.vertical.policy: rows_height > availableHeight ? ScrollBar.AlwaysOn
                                                             : ScrollBar.AlwaysOff
    rightPadding: ScrollBar.vertical.visible ? ScrollBar.vertical.width : 0
}
