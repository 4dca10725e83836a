// The guide oval: shows the user where to place the face.
#pragma once

#include <opencv2/core.hpp>

// Dims `frame` (8-bit, 3 channels) in place to half brightness outside an
// upright oval centred in the frame; pixels inside the oval, its border
// included, stay unchanged. The oval's semi-axes follow the shorter side s:
// s / 3 across and s / 2.33 down, so a portrait frame gets the same oval as a
// landscape one of the same shorter side.
void drawOval(cv::Mat& frame);
