/* KORVizOctree: one voxel tree held as per-depth arrays of child masks.
 *
 * Ownership: an octree owns every level record in its level list and releases
 * each with operator delete. A record's mask bytes belong to the octree only
 * when its ownsData bit is 1 (then they must come from ::operator new(size));
 * otherwise they are borrowed and must stay allocated and unchanged for the
 * octree's whole life. An octree read from a stream with copyData 0 borrows the
 * caller's buffer. BuildBuffer returns a new buffer from ::operator new that the
 * caller releases with ::operator delete.
 *
 * Threading: no locks. An octree is used by one thread at a time while it
 * changes; an unchanging octree may be read by iterators on several threads.
 *
 * Child masks: bit i of a mask set means octant i of the node's cube is
 * occupied (octant numbering: GetChildPosition in KORVizOctreeIterator.h).
 * Level 0 holds the root's one mask; level d+1 holds one mask per set bit of
 * level d, parent by parent, octants increasing within a parent. The set bits of
 * the last level are the leaf cells.
 *
 * Voxel tree stream (all multi-byte values little-endian, no alignment):
 *
 *   offset  size  content
 *   0       3     magic "VOX" (0x56 0x4F 0x58)
 *   3       4     reserved: written as zeros, never read
 *   7       4     center x   (IEEE 754 binary32)
 *   11      4     center y
 *   15      4     center z
 *   19      4     half size  (half the root cube's edge)
 *   23      1     L, the number of level blocks
 *   24      ...   L level blocks, level 0 first:
 *                   +0  4  n, the level's mask byte count (uint32)
 *                   +4  n  the level's child masks
 *   S-1     1     trailing byte, read by nobody
 *
 *   S = 25 + sum over levels of (4 + n), as an unsigned 32-bit number.
 *
 * The reader takes no length and trusts its input beyond the magic; check
 * bytes from outside the process with KORVizValidateStream first. */
#ifndef KORVIZ_OCTREE_H
#define KORVIZ_OCTREE_H

#include "KORVizExport.h"
#include "KORVizPtrList.h"

/* One depth of an octree: its size child masks at data. */
struct _KORVizOctreeLevel {
  unsigned int size;          /* mask bytes at data: one per node at this depth */
  unsigned int reserved : 31; /* 0 in every record the reader builds; never read */
  unsigned int ownsData : 1;  /* 1: data is released with the record */
  unsigned char* data;        /* the level's child masks */
};

class KORVIZ_API KORVizOctree {
public:
  /* Root cube (x, y, z, halfSize) declaring nbLevels levels; no levels yet.
   * Allocates nothing. */
  KORVizOctree(float x, float y, float z, float halfSize, int nbLevels);

  /* Reads the voxel tree stream at stream. copyData nonzero copies every
   * level's masks; 0 makes them point into stream, which must then outlive the
   * octree unchanged. A buffer that does not begin with "VOX" gives center
   * (0, 0, 0), half size 0 and no levels. */
  KORVizOctree(const unsigned char* stream, int copyData);

  virtual ~KORVizOctree();

  KORVizOctree(const KORVizOctree&) = delete;
  KORVizOctree& operator=(const KORVizOctree&) = delete;

  /* Appends level (from operator new) and takes ownership of it; raises the
   * declared level count to the number of levels present when it is lower. */
  void AddLevel(_KORVizOctreeLevel* level);

  /* Drops the finest level present and lowers the declared count by one;
   * does nothing when no level is present. */
  void ClearLastLevel();

  /* Size in bytes of the stream BuildBuffer would write now. */
  unsigned int ComputeStreamSize();

  /* A new buffer of ComputeStreamSize() bytes from ::operator new holding the
   * octree as a voxel tree stream; the caller owns it. */
  unsigned char* BuildBuffer();

  const float* GetCenter(); /* x, y, z; valid while the octree lives */
  float GetHalfSize();
  unsigned int GetNbLevels();        /* declared level count */
  unsigned int GetCurrentNbLevels(); /* levels present */
  const KORVizPtrList<_KORVizOctreeLevel>& GetLevels();

protected:
  KORVizPtrList<_KORVizOctreeLevel> levels; /* levels present, level 0 first */
  float center[3];                          /* center of the root cube */
  float halfSize;                           /* half the root cube's edge */
  unsigned int nbLevels;                    /* declared: leaf cells lie at this depth */
};

#endif
