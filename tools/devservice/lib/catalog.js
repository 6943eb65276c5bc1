'use strict';
// The demo catalogue of the stand-in service: desktop and web applications (every desktop one
// installable from the release tree), the suite's main applications, tools in groups, a
// collection, plugins with their categories, links, and the office and AI blocks.

const OFFICE_SUFFIXES = ['docs', 'sheets', 'slides', 'pdf', 'markdown', 'html'];

// The suite's demo applications by role, with their ids and names. A seed (`--suite-seed`)
// gives every one an id and a name that no page has seen, so a test against such a service
// cannot pass by knowing the demo's ids.
const SUITE_ROLES = [
  { role: 'notes', id: 'orvane-demo-notes', name: 'Notes' },
  { role: 'sketch', id: 'orvane-demo-sketch', name: 'Sketch' },
  { role: 'board', id: 'orvane-web-board', name: 'Board' },
  { role: 'forms', id: 'orvane-web-forms', name: 'Forms' },
  { role: 'studio', id: 'orvane-demo-studio', name: 'Studio' },
  { role: 'voice', id: 'orvane-demo-voice', name: 'Voice' },
];
const SEED_RE = /^[a-z0-9]{1,16}$/;

// { notes: {id, name}, sketch: …, … }: the demo's own ids and names, or those of a seed.
function suiteOf(seed = null) {
  if (seed !== null && !SEED_RE.test(seed)) throw new Error(`suite seed ${JSON.stringify(seed)} is not 1 to 16 lower-case letters and digits`);
  const suite = {};
  for (const r of SUITE_ROLES) {
    suite[r.role] = seed === null ? { id: r.id, name: r.name } : { id: `${seed}-${r.role}`, name: `${r.name} ${seed.toUpperCase()}` };
  }
  return suite;
}

const tool = (id, name, group, summary, subgroup) => ({ id, name, group, subgroup, summary, url: `https://halvix.example/tools/${id}` });

function defaultCatalog(suite = suiteOf()) {
  const { notes, sketch, board, forms, studio, voice } = suite;
  return {
    apps: [
      { id: notes.id, name: notes.name, summary: 'Ghi chú nhanh, đồng bộ mọi nơi.', icon: 'N', color: '#2f5bea', kind: 'desktop', status: 'available', latest: '1.1.0', pluginsEnabled: true },
      { id: sketch.id, name: sketch.name, summary: 'Vẽ phác thảo và sơ đồ.', icon: 'S', color: '#1f9d55', kind: 'desktop', status: 'available', latest: '1.1.0' },
      { id: board.id, name: board.name, summary: 'Bảng công việc trên web.', icon: 'B', color: '#d9480f', kind: 'web', status: 'available', url: 'https://halvix.example/board/' },
      { id: forms.id, name: forms.name, summary: 'Biểu mẫu và khảo sát trực tuyến.', icon: 'F', color: '#7048e8', kind: 'web', status: 'available', url: 'https://halvix.example/forms/' },
      { id: studio.id, name: studio.name, summary: 'Dựng video đơn giản.', icon: 'V', color: '#c2255c', kind: 'desktop', status: 'coming-soon', eta: '2026-12', preview: 'Cắt, ghép và thêm phụ đề cho video ngay trên máy.' },
      { id: voice.id, name: voice.name, summary: 'Ghi âm và chép lời cuộc họp.', icon: 'A', color: '#0b7285', kind: 'desktop', status: 'coming-soon', eta: '2027-03', preview: 'Ghi âm cuộc họp, chép lời và tóm tắt tự động.' },
    ],
    // The suite's own applications, in the order the quick panel, the cloud bar and the report
    // form name them.
    mainApps: [notes.id, sketch.id, board.id, studio.id],
    tools: [
      tool('img-compress', 'Nén ảnh', 'image', 'Giảm dung lượng ảnh JPG, PNG.', 'edit'),
      tool('img-remove-bg', 'Tách nền ảnh', 'image', 'Xoá nền ảnh chỉ với một cú nhấp.', 'edit'),
      tool('img-resize', 'Đổi kích thước ảnh', 'image', 'Đổi kích thước nhiều ảnh cùng lúc.', 'edit'),
      tool('img-convert', 'Chuyển định dạng ảnh', 'image', 'PNG, JPG, WebP qua lại.', 'convert'),
      tool('img-crop', 'Cắt ảnh', 'image', 'Cắt ảnh theo tỉ lệ.', 'edit'),
      tool('img-watermark', 'Đóng dấu ảnh', 'image', 'Thêm chữ hoặc logo lên ảnh.', 'edit'),
      tool('img-upscale', 'Làm nét ảnh', 'image', 'Phóng to ảnh không vỡ hạt.', 'edit'),
      tool('pdf-merge', 'Gộp PDF', 'pdf', 'Gộp nhiều tệp PDF thành một.', 'organise'),
      tool('pdf-convert', 'Chuyển đổi PDF', 'pdf', 'PDF sang Word, Excel và ngược lại.', 'convert'),
      tool('pdf-split', 'Tách PDF', 'pdf', 'Tách trang PDF thành tệp riêng.', 'organise'),
      tool('ocr-scan', 'OCR Quét văn bản', 'text', 'Lấy chữ từ ảnh chụp tài liệu.', 'extract'),
      tool('qr-gen', 'Tạo QR Code', 'text', 'Tạo mã QR cho đường dẫn và văn bản.', 'make'),
    ],
    toolGroups: [
      { id: 'image', name: 'Ảnh' },
      { id: 'pdf', name: 'PDF' },
      { id: 'text', name: 'Văn bản' },
    ],
    collections: [{ id: 'photo-kit', name: 'Bộ công cụ ảnh', summary: 'Mọi thứ để làm đẹp ảnh trước khi đăng.', group: 'image' }],
    plugins: [
      { id: 'notes-markdown', appId: notes.id, name: 'Markdown', summary: 'Soạn ghi chú bằng Markdown.', category: 'editing', version: '1.0.0', minHostVersion: '1.0.0', verified: true },
      { id: 'notes-sync-pro', appId: notes.id, name: 'Đồng bộ nâng cao', summary: 'Đồng bộ ghi chú với nhiều thiết bị.', category: 'sync', version: '2.1.0', minHostVersion: '1.1.0', verified: true },
      { id: 'notes-community-theme', appId: notes.id, name: 'Giao diện cộng đồng', summary: 'Bộ màu do cộng đồng đóng góp.', category: 'look', version: '0.3.0', minHostVersion: '1.0.0', verified: false },
      { id: 'sketch-shapes', appId: sketch.id, name: 'Hình khối mở rộng', summary: 'Thêm 200 hình khối cho sơ đồ.', category: 'editing', version: '1.2.0', minHostVersion: '1.0.0', verified: true },
    ],
    pluginCategories: [
      { id: 'editing', name: 'Soạn thảo' },
      { id: 'sync', name: 'Đồng bộ' },
      { id: 'look', name: 'Giao diện' },
    ],
    links: [{ id: 'docs', name: 'Tài liệu', url: 'https://orvane.example/docs' }],
    pluginsEnabled: true,
    office: {
      online: 'https://office.orvane.example/',
      meta: { name: 'quillon' },
      apps: OFFICE_SUFFIXES.map((suffix, i) => ({
        suffix,
        name: ['Docs', 'Sheets', 'Slides', 'PDF', 'Markdown', 'HTML'][i],
        icon: ['D', 'S', 'P', 'PD', 'MD', 'H'][i],
        color: ['#2f5bea', '#1f9d55', '#d9480f', '#c92a2a', '#495057', '#e8590c'][i],
        summary: ['Soạn thảo văn bản.', 'Bảng tính và biểu đồ.', 'Trình chiếu.', 'Đọc và ký PDF.', 'Ghi chú Markdown.', 'Trang HTML đơn giản.'][i],
      })),
    },
    ai: {
      source: 'https://ai.halvix.example',
      categories: [
        {
          id: 'write', name: 'Viết', path: '/write', order: 1,
          items: [
            { id: 'ai-summarise', name: 'Tóm tắt văn bản', summary: 'Tóm tắt tài liệu dài.', path: '/write/summarise' },
            { id: 'ai-rewrite', name: 'Viết lại', summary: 'Viết lại câu văn mạch lạc hơn.', path: '/write/rewrite' },
          ],
        },
        {
          id: 'image', name: 'Hình ảnh', path: '/image', order: 2,
          items: [{ id: 'ai-image', name: 'Tạo ảnh', summary: 'Tạo ảnh từ mô tả.', path: '/image/create' }],
        },
      ],
    },
  };
}

module.exports = { defaultCatalog, suiteOf, OFFICE_SUFFIXES };
