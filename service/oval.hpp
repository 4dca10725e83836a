// The guide oval: shows the user where to place the face.
#pragma once

#include <opencv2/core.hpp>

// Dims `frame` (8-bit, 3 channels) in place to half brightness outside an
// upright oval centred in the frame; pixels inside the oval, its border
// included, stay unchanged. The oval's semi-axes follow the shorter side s:
// s / 3 across and s / 2.33 down, so a portrait frame gets the same oval as a
// landscape one of the same shorter side.
//
// This is the plain form, two frame-sized temporaries per call; the service's
// frame loop dims through FrameRoad, which gives the same pixels.
void drawOval(cv::Mat& frame);

// The pixels drawOval leaves untouched in a frame of `size`: 255 inside the
// oval (border included), 0 outside; CV_8UC1.
cv::Mat ovalMask(cv::Size size);

