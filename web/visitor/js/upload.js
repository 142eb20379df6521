// Offering a new version of a shared file in a folder with access "edit": the page
// hashes the picked file piece by piece, announces the entry as its own index of
// that folder, and serves the piece list and the pieces to the members, which fetch
// them under their normal rules for the folder (its access and its list of paths).

import { pieceSize, pieceCount, pieceRange, pieceHash, root, fileId } from './pcp.js';

export async function hashBlob(blob) {
  const size = blob.size;
  const psize = pieceSize(size);
  const hashes = [];
  for (let i = 0; i < pieceCount(size, psize); i++) {
    const [start, end] = pieceRange(i, size, psize);
    hashes.push(await pieceHash(new Uint8Array(await blob.slice(start, end).arrayBuffer())));
  }
  return { size, pieceSize: psize, hashes, root: await root(hashes) };
}

export async function offerFile({ catalog, transfers, folder, path, blob }) {
  const h = await hashBlob(blob);
  const entry = { path, size: h.size, mtime: Date.now(), root: h.root, pieceSize: h.pieceSize };
  transfers.offer(fileId(h.root), blob, h.hashes, entry);
  return catalog.announce(folder, entry);
}
