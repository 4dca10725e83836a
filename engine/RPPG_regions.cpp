// Skin regions from facial landmarks: the forehead and cheek polygons and the
// overlay's face mesh, read off the 68-point markup fitted inside the face box.
#include "engine/RPPG.hpp"

#include <array>
#include <cstddef>
#include <vector>

#include "engine/RPPG_internal.hpp"

using rppg_internal::boxPoint;
using rppg_internal::truncate;

namespace {

constexpr std::size_t kLandmarkCount = 68;

// A vertex read off the landmarks L: (L[xk].x + xSteps * dx, L[yk].y + ySteps * dy),
// dx and dy being 5 % of the box's width and height.
struct LandmarkVertex {
    int xk;
    double xSteps;
    int yk;
    double ySteps;
};

// Cheek below the eye of landmarks 36-41: along the lower lid, down to the
// height of the nose tip, across to the jaw line and up along it.
const LandmarkVertex kCheek1[] = {
    {36, 0, 36, 1}, {41, 0, 41, 1}, {40, 0, 40, 1}, {39, 0, 39, 1},
    {39, 0, 30, 0}, {3, 1, 3, 0},   {2, 1, 2, 0},   {0, 1, 41, 1},
};

// Cheek below the eye of landmarks 42-47; the mirror of the first one but for
// its last vertex (landmark 15 and the y of 47).
const LandmarkVertex kCheek2[] = {
    {45, 0, 45, 1}, {46, 0, 46, 1},   {47, 0, 47, 1},   {42, 0, 42, 1},
    {42, 0, 30, 0}, {13, -1, 13, 0},  {14, -1, 14, 0},  {15, -1, 47, 1},
};

// Open polyline for the overlay: the face outline (vertices 1-18) with the
// forehead raised by 3 and 4 dy, then the inner lines on either side.
const LandmarkVertex kFaceMesh[] = {
    {7, 0, 7, 0},    {5, 0, 5, 0},    {3, 0, 3, 0},    {2, 0, 2, 0},    {1, 0, 1, 0},
    {17, 0, 17, 0},  {17, 0, 17, -3}, {19, 0, 19, -4}, {24, 0, 24, -4}, {26, 0, 26, -3},
    {26, 0, 26, 0},  {15, 0, 15, 0},  {14, 0, 14, 0},  {13, 0, 13, 0},  {11, 0, 11, 0},
    {9, 0, 9, 0},    {8, 0, 8, 0},    {7, 0, 7, 0},    {48, 0, 48, 0},  {31, -1, 31, 0},
    {21, 0, 21, 0},  {19, 0, 19, -4}, {17, 0, 17, 0},  {31, -1, 31, 0}, {3, 0, 3, 0},
    {48, 0, 48, 0},  {5, 0, 5, 0},    {7, 0, 7, 0},    {8, 0, 8, 0},    {9, 0, 9, 0},
    {54, 0, 54, 0},  {35, 1, 35, 0},  {22, 0, 22, 0},  {24, 0, 24, -4}, {26, 0, 26, 0},
    {35, 1, 35, 0},  {13, 0, 13, 0},  {54, 0, 54, 0},  {11, 0, 11, 0},
};

// The landmark is widened to double before the offset is added; a zero offset
// truncates the single-precision value itself.
template <std::size_t N>
void placeVertices(std::vector<cv::Point>& polygon, const LandmarkVertex (&table)[N],
                   const std::vector<cv::Point2f>& L, double dx, double dy) {
    polygon.clear();
    for (const LandmarkVertex& v : table) {
        polygon.emplace_back(truncate(static_cast<double>(L[v.xk].x) + v.xSteps * dx),
                             truncate(static_cast<double>(L[v.yk].y) + v.ySteps * dy));
    }
}

}  // namespace

void RPPG::updateROI(cv::Mat& frame) {
    const std::array<cv::Rect, 1> faces{box};
    std::vector<std::vector<cv::Point2f>> landmarkSets;
    // A successful fit with no landmark set at all is treated like a failed one.
    if (!facemark->fit(frame, faces, landmarkSets) || landmarkSets.empty()) return;

    if (landmarkSets.front().size() != kLandmarkCount) {
        // Not the 68-point markup: sample a fixed rectangle of the forehead.
        roi[0] = {boxPoint(box, 0.3, 0.1), boxPoint(box, 0.3, 0.25), boxPoint(box, 0.7, 0.25),
                  boxPoint(box, 0.7, 0.1)};
        return;
    }

    const std::vector<cv::Point2f>& L = landmarkSets.front();

    // Forehead: the brows 18-25 raised by 3 % of the box height, closed by a
    // straight upper edge at a tenth of the box height whatever the brows do.
    const double fy = 0.03 * box.height;
    const int top = truncate(box.y + 0.1 * box.height);
    // Mid-points in single precision (100.7 and 131.3 give 116.0, so 116).
    const auto midX = [&L](int a, int b) { return truncate(L[a].x + (L[b].x - L[a].x) / 2.0f); };
    roi[0].clear();
    roi[0].emplace_back(midX(18, 19), top);
    for (int k = 18; k <= 25; ++k) {
        roi[0].emplace_back(truncate(L[k].x), truncate(static_cast<double>(L[k].y) - fy));
    }
    roi[0].emplace_back(midX(24, 25), top);

    const double dx = 0.05 * box.width;
    const double dy = 0.05 * box.height;
    placeVertices(roi[1], kCheek1, L, dx, dy);
    placeVertices(roi[2], kCheek2, L, dx, dy);
    placeVertices(faceMesh, kFaceMesh, L, dx, dy);
}
