// Log entries as the core sends them in "transfer-log-added" and
// "forward-log-added", with fields to override. The receive and the forward
// entries of one id are of one picture, and share its thumbnail; it is not
// made yet unless a test says so.

export function receiveEntry(id, fields = {}) {
  return {
    filename: `IMG_${String(id).padStart(4, '0')}.CR3`, id, size_bytes: 25 * 1024 * 1024,
    status: 'completed', timestamp: '2024-05-01T00:05:07.123456789Z',
    thumbnail_id: id, thumbnail_ready: false, ...fields,
  };
}

export function forwardEntry(id, fields = {}) {
  return {
    dest_filename: `IMG_${String(id).padStart(4, '0')}.jpg`, id, message: null, size_bytes: 1536,
    source_filename: `IMG_${String(id).padStart(4, '0')}.CR3`, status: 'completed',
    timestamp: '2024-05-01T09:05:08+09:00', thumbnail_id: id, thumbnail_ready: false, ...fields,
  };
}

// A camera's problem, which shows no picture.
export function problemEntry(id, address, message, fields = {}) {
  return receiveEntry(id, {
    filename: '', size_bytes: 0, status: 'problem', address, message, thumbnail_id: null, ...fields,
  });
}

// A file received and kept but not forwarded (a movie), which shows no picture.
export function unforwardedEntry(id, fields = {}) {
  return receiveEntry(id, {
    filename: `C${String(id).padStart(4, '0')}.MP4`, size_bytes: 120 * 1024 * 1024, status: 'not_forwarded',
    message: '動画は転送しません', thumbnail_id: null, ...fields,
  });
}
