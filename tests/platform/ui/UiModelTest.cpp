/*
 * Tests the UI model with no real display: a manual clock, chains of presented view controllers,
 * alerts, the application's life cycle, text-field focus, a host's canvas, the keyboard and a
 * scroll view. Several tests use process-wide objects, Application::shared, the default
 * NotificationCenter and the keyboard, so what an earlier test left there can show in a later one.
 * Each test builds a window, adds views or controllers, acts through calls such as tap, typeText
 * or present, and checks the log, notifications or geometry that result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarra/Application.h"
#include "quarra/NotificationCenter.h"
#include "quarra/ui/AlertController.h"
#include "quarra/ui/Application.h"
#include "quarra/ui/Canvas.h"
#include "quarra/ui/Keyboard.h"
#include "quarra/ui/Scheduler.h"
#include "quarra/ui/ScrollView.h"
#include "quarra/ui/TextField.h"
#include "quarra/ui/Window.h"

namespace quarra::ui {
namespace {

using std::chrono::milliseconds;

TEST(ManualScheduler, RunsDueBlocksInTimeOrderIncludingThoseTheyAdd) {
    ManualScheduler clock;
    std::vector<std::string> ran;
    clock.after(milliseconds(30), [&] { ran.push_back("30"); });
    clock.after(milliseconds(10), [&] {
        ran.push_back("10");
        clock.after(milliseconds(5), [&] { ran.push_back("15"); });
        clock.after(milliseconds(50), [&] { ran.push_back("60"); });
    });
    clock.after(milliseconds(10), [&] { ran.push_back("10 later"); });
    // Up to 30 ms: the two blocks due at 10 run in the order they were added, then the block added
    // for 10 + 5 = 15 runs in the same advance, then the one at 30.
    clock.advance(milliseconds(30));
    EXPECT_EQ(ran, (std::vector<std::string>{"10", "10 later", "15", "30"}));
    // The block added for 10 + 50 = 60 is still waiting; the next advance reaches 60 and runs it.
    EXPECT_EQ(clock.pending(), 1u);
    clock.advance(milliseconds(30));
    EXPECT_EQ(ran.back(), "60");
}

// A controller that writes down its appearance calls.
struct Screen : ViewController {
    std::string name;
    // Not owned: the test's vector must outlive every Screen that writes to it.
    std::vector<std::string>* log;
    Screen(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
    void viewDidAppear(bool) override { log->push_back(name + " appeared"); }
    void viewDidDisappear(bool) override { log->push_back(name + " disappeared"); }
};

TEST(Presentation, DismissingTakesTheWholeChainAbove) {
    std::vector<std::string> log;
    auto root = std::make_shared<Screen>("root", &log);
    auto a = std::make_shared<Screen>("a", &log);
    auto b = std::make_shared<Screen>("b", &log);
    auto c = std::make_shared<Screen>("c", &log);
    auto window = Window::make();
    window->setRootViewController(root);
    window->makeKeyAndVisible();

    int completions = 0;
    EXPECT_TRUE(root->presentViewController(a, false, [&] { ++completions; }));
    EXPECT_TRUE(a->presentViewController(b, true));
    // One presented controller at a time, and one presenter per controller.
    EXPECT_FALSE(a->presentViewController(c, false, [&] { ++completions; }));
    EXPECT_FALSE(root->presentViewController(b, false));
    EXPECT_EQ(completions, 1);
    // A presented controller's view is sized to the screen bounds.
    EXPECT_EQ(b->view()->frame(), Application::shared().screenBounds());

    // Asked of a controller that presents nothing, its presenter dismisses it.
    b->dismissViewController(false, [&] { ++completions; });
    EXPECT_EQ(a->presentedViewController(), nullptr);
    EXPECT_TRUE(a->presentViewController(b, false));
    // Asked of the root, everything above goes, top first.
    root->dismissViewController(false);
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(b->presentingViewController(), nullptr);
    // The window's root appears with it.
    EXPECT_EQ(
        log, (std::vector<std::string>{"root appeared", "a appeared", "b appeared", "b disappeared",
                                       "b appeared", "b disappeared", "a disappeared"}));
    // One completion from root presenting a and one from b's dismissal; the root's dismissal
    // passed none.
    EXPECT_EQ(completions, 2);
    // Nothing to dismiss: no completion.
    root->dismissViewController(false, [&] { ++completions; });
    EXPECT_EQ(completions, 2);
}

TEST(Presentation, AnAlertIsGoneBeforeItsActionRuns) {
    auto window = Window::make();
    window->setRootViewController(std::make_shared<ViewController>());
    auto alert = AlertController::make("", "Too many attempts");
    // Starts true so that an action that never ran would also fail the check.
    bool presentedDuringAction = true;
    alert->addAction({"Continue", AlertActionStyle::Default, [&](const AlertAction& action) {
                          EXPECT_EQ(action.title, "Continue");
                          presentedDuringAction =
                              window->rootViewController()->presentedViewController() != nullptr;
                      }});
    ASSERT_TRUE(window->rootViewController()->presentViewController(alert, true));
    // The alert has one action, so index 1 is refused.
    EXPECT_FALSE(alert->chooseAction(1));
    EXPECT_TRUE(alert->chooseAction(0));
    EXPECT_FALSE(presentedDuringAction);
}

TEST(ApplicationLifeCycle, BothApplicationObjectsPostOneLifeCycleInThePlatformOrder) {
    std::vector<std::string> seen;
    auto& center = NotificationCenter::defaultCenter();
    for (const char* name :
         {ApplicationDidFinishLaunchingNotification, ApplicationDidBecomeActiveNotification,
          ApplicationWillResignActiveNotification, ApplicationDidEnterBackgroundNotification,
          ApplicationWillEnterForegroundNotification, ApplicationWillTerminateNotification}) {
        center.addObserver(name, [&seen](const Notification& n) { seen.push_back(n.name); });
    }
    Application& app = Application::shared();
    quarra::Application& platform = quarra::Application::shared();
    // Holds only if no earlier test in this process has launched the shared application.
    EXPECT_EQ(app.applicationState(), ApplicationState::Inactive);
    app.finishLaunching();
    EXPECT_EQ(app.applicationState(), ApplicationState::Active);
    // The SDK's application delegate reports to the platform object: the UI model sees the same
    // state, and a repeated report from either object is no second change.
    platform.didEnterBackground();
    EXPECT_EQ(app.applicationState(), ApplicationState::Background);
    app.enterBackground();
    app.enterForeground();
    EXPECT_EQ(platform.state(), ApplicationState::Active);
    platform.willEnterForeground();
    app.terminate();
    platform.willTerminate();
    // Entering the background from Active posts both resign-active and enter-background, and
    // coming back posts enter-foreground and become-active; the repeated reports add nothing.
    EXPECT_EQ(seen, (std::vector<std::string>{"UIApplicationDidFinishLaunchingNotification",
                                              "UIApplicationDidBecomeActiveNotification",
                                              "UIApplicationWillResignActiveNotification",
                                              "UIApplicationDidEnterBackgroundNotification",
                                              "UIApplicationWillEnterForegroundNotification",
                                              "UIApplicationDidBecomeActiveNotification",
                                              "UIApplicationWillTerminateNotification"}));
}

// Refuses to let the field go while it holds less than three characters.
struct MinimumLength : TextFieldDelegate {
    std::vector<std::string> events;
    // Focus may leave only at three characters or more, so "ab" holds it and "abc" lets it go.
    bool textFieldShouldEndEditing(TextField& field) override { return field.text().size() >= 3; }
    void textFieldDidBeginEditing(TextField&) override { events.push_back("began"); }
    void textFieldDidEndEditing(TextField&) override { events.push_back("ended"); }
    bool shouldChangeCharacters(TextField&, const std::string& s) override { return s != "!"; }
};

TEST(TextFieldFocus, TheDelegateDecidesWhenEditingEnds) {
    auto window = Window::make();
    auto name = View::make<TextField>(Rect(0, 0, 100, 30));
    auto other = View::make<TextField>(Rect(0, 40, 100, 30));
    window->addSubview(name);
    window->addSubview(other);
    auto rule = std::make_shared<MinimumLength>();
    name->setDelegate(rule);

    // A field that is not first responder takes no typing.
    EXPECT_FALSE(name->typeText("x"));
    ASSERT_TRUE(name->tap());
    EXPECT_TRUE(name->typeText("ab"));
    EXPECT_FALSE(name->typeText("!"));
    // The name field refuses to end editing at two characters, so the other field cannot take
    // focus.
    EXPECT_FALSE(other->tap());
    EXPECT_TRUE(name->isFirstResponder());
    name->typeText("c");
    EXPECT_TRUE(other->tap());
    EXPECT_TRUE(other->isFirstResponder());
    EXPECT_EQ(name->text(), "abc");
    // The other field has no delegate, so only the name field's begin and end are logged.
    EXPECT_EQ(rule->events, (std::vector<std::string>{"began", "ended"}));
}

}  // namespace
}  // namespace quarra::ui

namespace quarra::ui {
namespace {

// A host's own canvas, written before the caret measured text: it still compiles, and a focused
// field draws its text on it without a caret it has no place for.
TEST(HostCanvas, WithoutTextMeasuresAFocusedFieldDrawsItsTextAndNoCaret) {
    struct HostCanvas : Canvas {
        std::vector<std::string> calls;
        void fillRect(const Rect&, const Color&) override { calls.push_back("fillRect"); }
        void fillEllipse(const Rect&, const Color&) override { calls.push_back("fillEllipse"); }
        void strokeEllipse(const Rect&, const Color&, double) override {
            calls.push_back("strokeEllipse");
        }
        void strokeLine(Point, Point, const Color&, double) override {
            calls.push_back("strokeLine");
        }
        void drawText(const std::string& text, const Rect&, const Font&, const Color&,
                      TextAlignment) override {
            calls.push_back("drawText " + text);
        }
        void drawImage(const Image&, const Rect&) override { calls.push_back("drawImage"); }
    };
    auto window = Window::make();
    auto name = View::make<TextField>(Rect(0, 0, 100, 30));
    window->addSubview(name);
    ASSERT_TRUE(name->tap());
    ASSERT_TRUE(name->typeText("ab"));
    HostCanvas canvas;
    name->draw(canvas, name->bounds());
    // The only call is the text: no fill or line was drawn for a caret.
    EXPECT_EQ(canvas.calls, (std::vector<std::string>{"drawText ab"}));
}

TEST(Keyboard, RisesWithATextFieldAndStaysUpWhileTheFocusMovesBetweenFields) {
    // The keyboard is one per process, and a field an earlier test focused may have left it up.
    Keyboard::hide();
    auto window = Window::make();
    window->makeKeyAndVisible();
    auto a = View::make<TextField>(Rect(0, 0, 100, 30));
    auto b = View::make<TextField>(Rect(0, 40, 100, 30));
    window->addSubview(a);
    window->addSubview(b);
    std::vector<Rect> frames;
    auto token = NotificationCenter::defaultCenter().addObserver(
        KeyboardWillChangeFrameNotification, [&](const Notification& n) {
            if (const Rect* end = n.value<Rect>(KeyboardFrameEndUserInfoKey))
                frames.push_back(*end);
        });
    Rect screen = Application::shared().screenBounds();
    ASSERT_TRUE(a->tap());
    // Moving focus between fields posts no frame change, so one notification is for rising and the
    // next for falling.
    ASSERT_TRUE(b->tap());
    EXPECT_TRUE(b->resignFirstResponder());
    // The observer captures frames by reference, so it is removed before the vector goes out of
    // scope.
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(frames,
              (std::vector<Rect>{
                  Rect(0, screen.height() - Keyboard::Height, screen.width(), Keyboard::Height),
                  Rect(0, screen.height(), screen.width(), Keyboard::Height)}));
    EXPECT_FALSE(Keyboard::isShown());
}

TEST(ScrollView, ScrollsARectIntoThePartTheInsetsLeaveVisible) {
    auto scroll = View::make<ScrollView>(Rect(0, 0, 100, 400));
    auto field = View::make<View>(Rect(0, 300, 100, 40));
    scroll->addSubview(field);
    scroll->setContentInset({0, 0, 216, 0});
    scroll->scrollRectToVisible(field->frame(), true);
    // 340 must sit at 400 - 216 = 184 from the top.
    EXPECT_EQ(scroll->contentOffset().y, 156);
    // In the window the field's top is 300 - 156 = 144, inside the 184 points left visible.
    EXPECT_EQ(field->convertRectToWindow(field->bounds()).y(), 300 - 156);
    EXPECT_EQ(scroll->animatedScrolls(), 1);
    // The field is already visible, so no second animated scroll is counted.
    scroll->scrollRectToVisible(field->frame(), true);
    EXPECT_EQ(scroll->animatedScrolls(), 1);
}

}  // namespace
}  // namespace quarra::ui
