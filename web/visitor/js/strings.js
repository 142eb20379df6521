// The page's texts (Traditional Chinese).

export const T = {
  product: 'Veltrane',
  titleRoom: '房間裡的檔案',
  titleShare: '分享給你的檔案',
  leadRoom: '這個房間的電腦分享的資料夾。檔案直接從那些電腦傳到你的瀏覽器。',
  leadShare: '有人透過 Veltrane 分享了這些檔案給你。檔案直接從分享者的電腦傳到你的瀏覽器。',
  connecting: '正在連線…',
  reconnecting: '連線中斷，正在重新連線…',
  refused: '無法加入這個房間。請確認連結是否正確，稍後再試一次。',
  waitingMembers: '正在等待分享的電腦回應…',
  nobodyOnline: '房間裡目前沒有人在線上。請等分享的電腦開機並連上網路後再試一次。',
  linkGone: '這個分享連結已過期或已被移除，或分享的電腦目前不在線上。',
  noAnswer: '房間裡有成員，但沒有電腦回應。請稍後再試一次。',
  cloudOnly: '分享的電腦目前不在線上。下列檔案來自雲端副本，仍然可以下載。',
  online: (n) => `已連線到 ${n} 台電腦`,
  viaRelay: '經由中繼伺服器',
  noFiles: '這個資料夾沒有檔案。',
  loadingFiles: '正在讀取檔案清單…',
  download: '下載',
  cancel: '取消',
  retry: '重試',
  saved: '已下載',
  noHolder: '目前沒有電腦在線上提供這個檔案',
  holders: (n) => (n > 1 ? `${n} 台電腦有這個檔案` : ''),
  fromCloud: '分享的電腦不在線上，檔案來自雲端副本',
  preparing: '正在準備…',
  progress: (pct, rate, left) => `${pct}%・${rate}/s${left ? '・剩下約 ' + left : ''}`,
  failed: '下載失敗',
  failedWhy: {
    'no-source': '沒有電腦能提供這個檔案。',
    cancelled: '已取消下載。',
    failed: '傳輸中斷或收到錯誤的資料，請再試一次。',
    'too-large': '這個瀏覽器無法儲存這麼大的檔案，請改用 Chrome 或 Edge。',
    'cloud-expired': '雲端副本的下載連結已過期。請等分享的電腦上線後再試一次。',
    'cloud-failed': '無法從雲端副本下載，請稍後再試一次。',
    'cloud-mismatch': '雲端副本的內容和這個檔案不符，已停止下載。',
    removed: '分享者已不再分享這個檔案，下載已停止。',
  },
  uploadTitle: '上傳新版本',
  uploadHint: '這個資料夾允許你更新下列檔案：',
  uploadPick: '選擇檔案',
  uploadHashing: '正在計算檔案內容…',
  uploadOffered: '已送出，等待對方電腦接收…（請保持這個頁面開啟）',
  uploadTaken: '對方電腦已收到新版本。',
  uploadDone: '對方電腦已收到新版本。',
  uploadRefused: {
    conflict_today: '對方電腦沒有收下這個版本：今天已經有人同時改過這個檔案。請先下載目前的版本，在它上面修改後再上傳。',
    upload_limit: '對方電腦沒有收下這個版本：這個分享連結今天能收的上傳已經用完，請明天再試。',
    other: '對方電腦沒有收下這個版本。',
  },
  mailboxUploading: (pct) => `正在上傳到雲端信箱…${pct}%`,
  mailboxDone: '已上傳到雲端信箱，等待對方電腦接收…（請保持這個頁面開啟）',
  mailboxFailed: '無法上傳到雲端信箱，對方電腦會改用其他方式接收。',
  uploadSizeMismatch: '請選擇要更新的檔案。',
  footer: '檔案不經過伺服器儲存；傳輸在雙方之間加密。',
  units: ['B', 'KB', 'MB', 'GB', 'TB'],
};

export function formatSize(n) {
  let i = 0;
  let v = n;
  while (v >= 1000 && i < T.units.length - 1) { v /= 1000; i++; }
  const text = i === 0 ? String(v) : v >= 100 ? v.toFixed(0) : v >= 10 ? v.toFixed(1) : v.toFixed(2);
  return `${text} ${T.units[i]}`;
}

export function formatDuration(s) {
  if (!Number.isFinite(s) || s < 0) return '';
  if (s < 60) return `${Math.max(1, Math.round(s))} 秒`;
  if (s < 3600) return `${Math.round(s / 60)} 分鐘`;
  return `${Math.floor(s / 3600)} 小時 ${Math.round((s % 3600) / 60)} 分鐘`;
}
