// The video side set up as the daemon's start-up leaves it, on the test
// platform: `count` images of the given size and rate, each with its view area.
#pragma once

struct VideoContext;

// The tests' video side: what the daemon's start-up hands down, owned by the tests.
VideoContext &test_video();

void test_images_set_up(int count, int width, int height, int fps);
// Frees what test_images_set_up made and empties the record's image tables.
void test_images_tear_down();
