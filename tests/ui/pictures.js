// Real JPEGs for the thumbnail route, drawn by the browser's own canvas: a
// plain field with a darker band and a light corner, so that a picture
// shows which way up and how wide it is.

export async function drawJpeg(page, { width = 160, height = 107, hue = 25 } = {}) {
  const base64 = await page.evaluate(([w, h, hu]) => {
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    const g = canvas.getContext('2d');
    g.fillStyle = `hsl(${hu} 55% 45%)`;
    g.fillRect(0, 0, w, h);
    g.fillStyle = `hsl(${hu} 55% 25%)`;
    g.fillRect(0, Math.round(h * 0.6), w, Math.round(h * 0.4));
    g.fillStyle = `hsl(${hu} 40% 85%)`;
    g.fillRect(Math.round(w * 0.08), Math.round(h * 0.1), Math.round(w * 0.2), Math.round(h * 0.2));
    return canvas.toDataURL('image/jpeg', 0.85).split(',')[1];
  }, [width, height, hue]);
  const bytes = Buffer.from(base64, 'base64');
  if (bytes[0] !== 0xff || bytes[1] !== 0xd8) throw new Error('the canvas made no JPEG');
  return bytes;
}
