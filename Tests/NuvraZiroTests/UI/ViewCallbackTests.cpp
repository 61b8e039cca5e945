#include "UI/ViewCallback.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <sigc++/trackable.h>

namespace {

// Stands for a view: every Gtk widget is a sigc::trackable.
struct Tally : sigc::trackable {
    int total = 0;
    int add(int amount) { return total += amount; }
};

TEST(ViewCallbackTests, CallsTheViewWhileItExistsAndTheFallbackOnceItIsGone) {
    int fallbacks = 0;
    std::function<int(int)> plain;
    std::function<int(int)> copied;
    std::function<int(int)> withFallback;
    {
        Tally view;
        plain = nz::whileViewExists(view, &Tally::add);
        copied = plain;
        withFallback = nz::whileViewExists(view, &Tally::add, [&](int amount) {
            fallbacks += amount;
            return -1;
        });
        EXPECT_EQ(plain(2), 2);
        EXPECT_EQ(copied(1), 3);
        EXPECT_EQ(withFallback(4), 7);
        EXPECT_EQ(fallbacks, 0);
    }
    // Every copy forgets the view; the fallback gets the arguments instead.
    EXPECT_EQ(plain(2), 0);
    EXPECT_EQ(copied(2), 0);
    EXPECT_EQ(withFallback(5), -1);
    EXPECT_EQ(fallbacks, 5);
}

}  // namespace
