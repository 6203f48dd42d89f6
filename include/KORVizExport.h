/* Export macro of the KORVisOctreeTools library.
 *
 * KORVIZ_API marks what the library exports: the members of KORVizOctree and
 * KORVizOctreeIterator, GetChildPosition, and the three C entry points.
 * Everything else is hidden. The library's own build defines
 * KORVISOCTREETOOLS_BUILDING; consumers define nothing. */
#ifndef KORVIZ_EXPORT_H
#define KORVIZ_EXPORT_H

#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(KORVISOCTREETOOLS_BUILDING)
#define KORVIZ_API __declspec(dllexport)
#else
#define KORVIZ_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define KORVIZ_API __attribute__((visibility("default")))
#else
#define KORVIZ_API
#endif

#endif
