// The process-wide video record set up as the daemon's start-up leaves it, on the test
// platform: `count` images of the given size and rate, each with its view area.
#pragma once

void test_images_set_up(int count, int width, int height, int fps);
// Frees what test_images_set_up made and empties the record's image tables.
void test_images_tear_down();
