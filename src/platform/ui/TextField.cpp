/*
 * Handles a text field's focus, editing and drawing. Gaining and losing focus both ask the
 * delegate first, show or hide the keyboard, and send the editing-began or editing-ended event.
 * Typing and deleting work only while the field is focused: they ask the delegate through
 * shouldChangeCharacters, change the text through setText and send editing-changed. draw shows the
 * placeholder or the text, and while focused adds a caret placed with the canvas's textEnd.
 */
#include "quarra/ui/TextField.h"

#include <algorithm>
#include <cmath>

#include "quarra/ui/Keyboard.h"

namespace quarra::ui {
namespace {

// Set while a field takes the focus from another one: the keyboard stays up in between.
bool gHandingOver = false;

// The caret's width, which is also how far from the right edge the caret is kept.
constexpr double kCaretWidth = 2;

}  // namespace

bool TextField::canBecomeFirstResponder() {
    return isEnabled() && isVisibleInHierarchy();
}

bool TextField::becomeFirstResponder() {
    if (isFirstResponder())
        return true;
    auto observer = delegate();
    if (observer && !observer->textFieldShouldBeginEditing(*this))
        return false;
    // Any resign that happens inside Control::becomeFirstResponder sees the flag and leaves the
    // keyboard up.
    gHandingOver = true;
    bool focused = Control::becomeFirstResponder();
    gHandingOver = false;
    if (!focused)
        return false;
    setNeedsDisplay();  // the caret
    Keyboard::show();
    if (observer)
        observer->textFieldDidBeginEditing(*this);
    sendActionsForControlEvents(ControlEventEditingDidBegin);
    return true;
}

bool TextField::resignFirstResponder() {
    if (!isFirstResponder())
        return true;
    auto observer = delegate();
    if (observer && !observer->textFieldShouldEndEditing(*this))
        return false;
    Control::resignFirstResponder();
    setNeedsDisplay();
    if (!gHandingOver)
        Keyboard::hide();
    if (observer)
        observer->textFieldDidEndEditing(*this);
    sendActionsForControlEvents(ControlEventEditingDidEnd);
    return true;
}

// The tap recognizers run even when focus is then refused. The result is whether the field ended
// up focused.
bool TextField::tap() {
    if (!isEnabled() || !acceptsTouches())
        return false;
    runTapRecognizers();
    return becomeFirstResponder();
}

bool TextField::typeText(const std::string& characters) {
    if (!isFirstResponder())
        return false;
    if (auto observer = delegate();
        observer && !observer->shouldChangeCharacters(*this, characters))
        return false;
    setText(text_ + characters);
    sendActionsForControlEvents(ControlEventEditingChanged);
    return true;
}

// Without a delegate this returns true. It neither checks focus nor changes the text.
bool TextField::pressReturn() {
    auto observer = delegate();
    return !observer || observer->textFieldShouldReturn(*this);
}

bool TextField::deleteBackward() {
    if (!isFirstResponder() || text_.empty())
        return false;
    if (auto observer = delegate(); observer && !observer->shouldChangeCharacters(*this, ""))
        return false;
    std::size_t end = text_.size() - 1;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the last character. "aé"
    // is 61 C3 A9: A9 is a continuation byte and C3 is not, so end = 1 and "a" is left.
    while (end > 0 && (static_cast<unsigned char>(text_[end]) & 0xC0) == 0x80)
        --end;
    setText(text_.substr(0, end));
    sendActionsForControlEvents(ControlEventEditingChanged);
    return true;
}

std::string TextField::shownText() const {
    if (!secure_)
        return text_;
    // One dot per character, not per byte of its UTF-8 form.
    std::string shown;
    for (unsigned char c : text_) {
        // Only lead bytes are counted, so the two-byte "é" gives one dot.
        if ((c & 0xC0) != 0x80)
            shown += "\u2022";
    }
    return shown;
}

void TextField::draw(Canvas& canvas, const Rect& rect) const {
    // An empty text shows the placeholder in fixed light grey, even while the field is focused.
    if (text_.empty())
        canvas.drawText(placeholder_, rect, font_, Color::rgb(0.7, 0.7, 0.7), TextAlignment::Left);
    else
        canvas.drawText(shownText(), rect, font_, textColor_, TextAlignment::Left);
    if (isFirstResponder()) {
        // The caret shows where typing goes; it stays inside the field however long the text.
        Rect end = canvas.textEnd(shownText(), rect, font_, TextAlignment::Left);
        if (end.height() <= 0)
            return;  // A canvas that does not measure text has no place for it.
        // Rounds to a whole unit, adds a one-unit gap, and clamps the caret inside the right edge.
        // With end.x = 97.6 in a field at x 0 that is 100 wide, x = min(99, 98) = 98.
        double x = std::min(std::round(end.x()) + 1, rect.x() + rect.width() - kCaretWidth);
        canvas.fillRect(Rect(x, end.y(), kCaretWidth, end.height()), textColor_);
    }
}

}  // namespace quarra::ui
