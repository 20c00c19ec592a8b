// The pages the pairing server hands to the phone: one complete HTML document each, with style and
// script inline. Texts stay in the source language with ⟦⟧ and t('') marks; they are localised
// each time a page is served.
#include <string>

#include "pairing/web.h"

namespace web {

namespace {

// Opening shared by every page. It leaves <head> open so each builder can append its own <title>
// and then kStyle before closing the head itself.
constexpr const char* kHead = R"HTML(<!doctype html>
<html><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1,viewport-fit=cover">
<meta name="color-scheme" content="light dark">
)HTML";

// The single stylesheet inlined into every page. Colours are custom properties with a dark-scheme
// override. The scripts switch the .hidden, .on, .result.show/.ok/.bad and .spin classes rather
// than setting styles directly, so renaming any of those classes here breaks the page behaviour.
constexpr const char* kStyle = R"CSS(<style>
:root{--bg:#f2f3f7;--card:#fff;--text:#1c1c1e;--muted:#6e6e73;--line:#d8d8de;--accent:#0a66ff;--ok:#1f9d55;--bad:#d93025}
@media (prefers-color-scheme:dark){:root{--bg:#000;--card:#1c1c1e;--text:#f2f2f7;--muted:#9a9aa0;--line:#38383c;--accent:#3b8cff;--ok:#32c26b;--bad:#ff5f57}}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--text);font:16px/1.45 system-ui,"Noto Sans CJK SC",sans-serif}
main{max-width:560px;margin:0 auto;padding:20px 16px 32px}
header{display:flex;align-items:center;gap:12px;margin:8px 0 18px}
.logo{width:44px;height:44px;border-radius:11px;background:linear-gradient(135deg,#3b8cff,#0a4fd6);color:#fff;display:flex;align-items:center;justify-content:center;font-weight:700;font-size:22px}
h1{font-size:22px;margin:0}
.sub{color:var(--muted);font-size:14px;margin:2px 0 0}
.card{background:var(--card);border-radius:14px;padding:16px;margin:0 0 14px;box-shadow:0 1px 2px rgba(0,0,0,.06)}
.card h2{font-size:17px;margin:0 0 6px}
.tabs{display:flex;gap:4px;background:var(--bg);border-radius:10px;padding:3px;margin-bottom:14px}
.tabs button{flex:1;border:0;background:none;color:var(--text);padding:8px 4px;border-radius:8px;font-size:14px}
.tabs button.on{background:var(--card);color:var(--accent);font-weight:600;box-shadow:0 1px 2px rgba(0,0,0,.08)}
label{display:block;font-size:14px;font-weight:600;margin:12px 0 4px}
label small{font-weight:400;color:var(--muted);margin-left:6px}
input,textarea{width:100%;padding:10px 12px;border:1px solid var(--line);border-radius:10px;background:var(--card);color:var(--text);font-size:16px}
textarea{min-height:220px;font:14px/1.4 ui-monospace,Menlo,monospace}
.btn{display:block;width:100%;margin-top:16px;padding:12px;border:0;border-radius:12px;background:var(--accent);color:#fff;font-size:16px;font-weight:600;text-align:center;text-decoration:none}
.btn:disabled{opacity:.6}
.spin{display:inline-block;width:14px;height:14px;margin-right:8px;border:2px solid rgba(255,255,255,.5);border-top-color:#fff;border-radius:50%;animation:r 1s linear infinite;vertical-align:-2px}
@keyframes r{to{transform:rotate(360deg)}}
.drop{border:2px dashed var(--line);border-radius:12px;padding:18px;text-align:center;color:var(--muted)}
.drop b{display:block;color:var(--text)}
.result{display:none;margin-top:14px;padding:12px;border-radius:10px;background:var(--bg)}
.result.show{display:flex;gap:10px}
.result .icon{font-weight:700;font-size:18px}
.result.ok .icon{color:var(--ok)}.result.bad .icon{color:var(--bad)}
.result .detail{color:var(--muted);font-size:14px;white-space:pre-wrap}
.hidden{display:none}
details summary{margin-top:12px;color:var(--accent);font-size:14px}
.note{color:var(--muted);font-size:13px;margin:4px 0}
ul.sent{list-style:none;padding:0;margin:0}ul.sent li{display:flex;justify-content:space-between;padding:8px 0;border-top:1px solid var(--line)}
ul.sent li span:last-child{color:var(--muted);font-size:14px}
code{background:var(--bg);padding:1px 4px;border-radius:4px;font-size:13px}
footer{color:var(--muted);font-size:13px;text-align:center;margin-top:18px}
.warn{background:#fff4d6;color:#6b4e00;border-radius:10px;padding:10px 12px;margin-bottom:14px;font-size:14px}
</style>
)CSS";

// Shared by every page: the translation table, t(), the key and the result area.
constexpr const char* kCommonScript = R"JS(
const L=/*L*/{}/*L*/;
function t(s){let r=Object.prototype.hasOwnProperty.call(L,s)?L[s]:s;const a=arguments;return r.replace(/\{(\d)\}/g,function(m,d){const v=a[Number(d)+1];return v===undefined?'':String(v)})}
const K=new URLSearchParams(location.search).get('k')||'';
function api(p){return p+(p.indexOf('?')<0?'?':'&')+'k='+encodeURIComponent(K)}
function $(id){return document.getElementById(id)}
function size(n){return n>=1048576?(n/1048576).toFixed(1)+' MB':Math.max(1,Math.round(n/1024))+' KB'}
function show(box,ok,title,detail){box.className='result show '+(ok?'ok':'bad');box.innerHTML='';const i=document.createElement('div');i.className='icon';i.textContent=ok?'\u2713':'!';const w=document.createElement('div');const h=document.createElement('div');h.textContent=title;const d=document.createElement('div');d.className='detail';d.textContent=detail||'';w.appendChild(h);w.appendChild(d);box.appendChild(i);box.appendChild(w)}
function hide(box){box.className='result'}
function busy(b,on,text){b.disabled=on;b.textContent='';if(on){const s=document.createElement('span');s.className='spin';b.appendChild(s)}b.appendChild(document.createTextNode(text))}
async function answerOf(r){try{return await r.json()}catch(e){return {error:t('电视响应无效（{0}）',r.status)}}}
function inApp(re){return re.test(navigator.userAgent)}
)JS";

// Builds the page for adding a source in this order: head, title, style, body markup,
// kCommonScript, then the page script. The page script reads the active tab and checks the fields
// it needs. It posts the subscription and Xtream tabs as form text to /api/url, and the single
// link tab to /api/channel. A file goes to /api/file as a raw octet-stream body, with its metadata
// in the query string. Every request carries the page key through api().
std::string build_main_page() {
    // The order is fixed because the title has to land inside the head that kHead left open,
    // before the style and the closing </head>.
    std::string page = kHead;
    page += "<title>Orbeline · ⟦添加播放源⟧</title>\n";
    page += kStyle;
    // The four tab buttons and the [data-pane] blocks are paired by their data-tab and data-pane
    // values, which choose() compares. The link tab has a second pane (the group field), and
    // choose() shows every pane whose name matches.
    page += R"HTML(</head><body><main>
<header><div class="logo">O</div><div><h1>Orbeline</h1><p class="sub">⟦发送播放源到电视，自动导入并切换⟧</p></div></header>
<div class="card hidden" id="app"><h2>⟦手机上装了 Orbeline？⟧</h2><p class="note" id="appSub">⟦直接发送 App 里的播放源，可勾选⟧</p><a class="btn" id="appLink" href="#">⟦打开 App⟧</a></div>
<div class="card">
<div class="tabs" id="tabs"><button data-tab="sub" class="on">⟦订阅地址⟧</button><button data-tab="xtream">Xtream</button><button data-tab="file">⟦上传文件⟧</button><button data-tab="link">⟦直播链接⟧</button></div>
<div data-pane="sub"><label>⟦订阅地址⟧</label><input id="address" type="url" autocapitalize="off" placeholder="http://example.com/live.m3u"></div>
<div data-pane="xtream" class="hidden"><label>⟦服务器地址⟧</label><input id="server" type="url" autocapitalize="off" placeholder="http://example.com:8080">
<label>⟦用户名⟧</label><input id="user" autocapitalize="off"><label>⟦密码⟧</label><input id="pass" type="text" autocapitalize="off"></div>
<div data-pane="file" class="hidden"><div class="drop" id="drop"><b id="dropTitle">⟦选择 m3u / txt 文件⟧</b><span id="dropNote">⟦点按选择或拖入 · 上限 20 MB⟧</span></div>
<input id="fileInput" type="file" class="hidden" accept=".m3u,.m3u8,.txt,audio/x-mpegurl,text/plain"></div>
<div data-pane="link" class="hidden"><label>⟦链接⟧<small>⟦加到电视当前的空白配置⟧</small></label><input id="link" autocapitalize="off" placeholder="http(s)://… / rtmp://…"></div>
<label>⟦名称⟧<small id="nameHint">⟦选填，默认用地址或文件名⟧</small></label><input id="name" placeholder="⟦例：家里的组播⟧">
<div data-pane="link" class="hidden"><label>⟦所属分组⟧<small>⟦选填⟧</small></label><input id="group" placeholder="⟦留空为未分组⟧"></div>
<details id="more"><summary>⟦更多选项⟧</summary><label>⟦节目单地址⟧<small>⟦选填，默认用电视设置或列表自带⟧</small></label><input id="epg" type="url" autocapitalize="off" placeholder="http://example.com/epg.xml.gz">
<label>User-Agent<small>⟦选填⟧</small></label><input id="ua" autocapitalize="off" placeholder="⟦留空用默认⟧"></details>
<button class="btn" id="send">⟦发送到电视⟧</button>
<div class="result" id="result"></div>
</div>
<div class="card hidden" id="sentCard"><h2>⟦已发送⟧</h2><ul class="sent" id="sent"></ul></div>
<footer>⟦需与电视在同一网络 · 电视离开「用手机添加」后本页失效⟧</footer>
</main><script>)HTML";
    // The common script comes before the page script, which calls t(), $, K, api(), show(),
    // hide(), busy(), answerOf() and inApp(). t() looks its text up in L and falls back to the
    // text itself. It then replaces {0}…{9} with its extra arguments, and a missing argument
    // becomes empty: with an empty L, t('{0} 条',5) gives '5 条'. K is the 'k' query parameter of
    // the page address.
    page += kCommonScript;
    // The app card appears only when the page address has a key, and its link carries the host and
    // key. For a send, the answer is read as follows. If ok is set and channel is true, one
    // channel was added and the link and name fields are cleared. Any other ok answer reports a
    // channel count when one is given. A fetch that throws is shown as the device being
    // unreachable. The size limit of 20971520 bytes is 20 × 1048576, the same 20 MB shown in the
    // text.
    page += R"JS(
let tab='sub',file=null;const box=$('result'),sendBtn=$('send');
if(K){$('app').classList.remove('hidden');$('appLink').href='orbeline://tv?h='+encodeURIComponent(location.host)+'&k='+encodeURIComponent(K);
 if(inApp(/MicroMessenger|qq\//i))$('appSub').textContent=t('请点右上角，用浏览器打开本页')}
const nameHint=$('nameHint').textContent;
function choose(name){tab=name;for(const b of document.querySelectorAll('#tabs button'))b.classList.toggle('on',b.dataset.tab===name);
 for(const p of document.querySelectorAll('[data-pane]'))p.classList.toggle('hidden',p.dataset.pane!==name);
 $('more').classList.toggle('hidden',name==='link');$('nameHint').textContent=name==='link'?t('选填，默认用链接中的名称'):nameHint;hide(box)}
for(const b of document.querySelectorAll('#tabs button'))b.onclick=function(){choose(b.dataset.tab)};
function pick(f){if(!f)return;file=f;$('dropTitle').textContent=f.name;$('dropNote').textContent=t('{0} · 点按更换',size(f.size))}
$('drop').onclick=function(){$('fileInput').click()};$('fileInput').onchange=function(){pick(this.files[0])};
document.addEventListener('dragover',function(e){e.preventDefault()});
document.addEventListener('drop',function(e){e.preventDefault();if(e.dataTransfer.files.length){choose('file');pick(e.dataTransfer.files[0])}});
function v(id){return $(id).value.trim()}
function fail(title,detail,focus){show(box,false,title,detail);if(focus)$(focus).focus()}
function addSent(name,detail){const li=document.createElement('li');const a=document.createElement('span');a.textContent=name;const b=document.createElement('span');b.textContent=detail;li.appendChild(a);li.appendChild(b);$('sent').prepend(li);$('sentCard').classList.remove('hidden')}
sendBtn.onclick=async function(){
 let path,body,type='application/x-www-form-urlencoded';
 const form=new URLSearchParams();
 if(tab==='sub'){const a=v('address');if(!/^https?:\/\//i.test(a))return fail(t('请填写订阅地址'),t('须以 http(s):// 开头'),'address');
  form.set('address',a);form.set('name',v('name'));form.set('epg',v('epg'));form.set('ua',v('ua'));path='/api/url';body=form.toString()}
 else if(tab==='xtream'){if(!v('server'))return fail(t('请填写服务器地址'),'','server');
  form.set('xtream','1');form.set('server',v('server'));form.set('user',v('user'));form.set('pass',v('pass'));form.set('name',v('name'));form.set('epg',v('epg'));form.set('ua',v('ua'));path='/api/url';body=form.toString()}
 else if(tab==='link'){if(!v('link'))return fail(t('请填写链接'),'','link');
  form.set('url',v('link'));form.set('name',v('name'));form.set('group',v('group'));path='/api/channel';body=form.toString()}
 else{if(!file)return fail(t('请先选择文件'));if(file.size>20971520)return fail(t('文件过大'),t('上限 20 MB'));
  const q=new URLSearchParams();q.set('filename',file.name);q.set('name',v('name'));q.set('epg',v('epg'));q.set('ua',v('ua'));
  path='/api/file?'+q.toString();body=file;type='application/octet-stream'}
 busy(sendBtn,true,t('导入中…'));
 try{const r=await fetch(api(path),{method:'POST',headers:{'Content-Type':type},body:body});const j=await answerOf(r);
  if(j.ok&&j.channel===true){show(box,true,t('已添加「{0}」',j.name),t('已加入「{0}」',j.profile));addSent(j.name,t('频道'));$('link').value='';$('name').value=''}
  else if(j.ok){const n=j.channels?t('{0} 个频道',j.channels):'';show(box,true,t('已添加「{0}」',j.name),(n?n+' · ':'')+t('已切换到此播放源'));addSent(j.name,n||t('已添加'))}
  else show(box,false,t('添加失败'),j.error||t('未知原因'))}
 catch(e){show(box,false,t('无法连接电视'),t('请确认电视停留在「用手机添加」且在同一网络'))}
 busy(sendBtn,false,t('发送到电视'))};
</script></body></html>
)JS";
    // Each call builds a new string; page_for_path keeps one copy per page.
    return page;
}

// Builds the rules editor, one page for two rule kinds, rewrite and headers. The starting kind
// comes from the address path: any path containing 'headers' opens that tab, and any other opens
// rewrite. Each tab loads its text with GET /api/<kind> and saves with POST /api/<kind> as UTF-8
// plain text.
std::string build_rules_page() {
    std::string page = kHead;
    page += "<title>Orbeline · ⟦自定义播放⟧</title>\n";
    page += kStyle;
    // The #hint paragraph is filled through innerHTML because the hint texts contain <code>
    // markup. The notes are added through textContent.
    page += R"HTML(</head><body><main>
<header><div class="logo">O</div><div><h1>Orbeline</h1><p class="sub">⟦按主机设置跳转与请求头⟧</p></div></header>
<div class="card">
<div class="tabs" id="tabs"><button data-kind="rewrite">⟦自定义跳转⟧</button><button data-kind="headers">⟦自定义请求头⟧</button></div>
<p class="note" id="hint"></p>
<textarea id="text" autocapitalize="off" autocorrect="off" spellcheck="false"></textarea>
<p class="note"><span id="count"></span> · ⟦上限 2 万条 · 1 MB⟧</p>
<button class="btn" id="save">⟦保存到电视⟧</button>
<div class="result" id="result"></div>
</div>
<div class="card"><h2>⟦主机写法⟧</h2>
<p class="note"><code>example.com</code> <code>192.168.1.10</code>⟦：单个主机⟧</p>
<p class="note"><code>*.example.com</code>⟦：含所有子域名⟧</p>
<p class="note"><code>10.0.0.*</code> <code>10.0.0.0/24</code>⟦：IP 网段⟧</p>
<p class="note">⟦可加⟧ <code>⟦:端口⟧</code>⟦；多条匹配时越具体越优先⟧</p>
<p class="note">⟦只匹配地址中的主机，不按域名解析后的 IP 匹配⟧</p></div>
<div class="card"><h2 id="notesTitle"></h2><div id="notes"></div></div>
<footer>⟦需与电视在同一网络 · 电视离开「自定义播放」后本页失效⟧</footer>
</main><script>)HTML";
    // Same order as the main page: the common helpers must exist before KINDS, whose texts are
    // built with t() when the script runs.
    page += kCommonScript;
    // work keeps the unsaved text of each kind across tab switches. loaded marks a fetch in flight
    // or done so a switch does not fetch again; a failed fetch clears it so the next switch
    // retries. An empty server text is replaced by the commented example. The two kinds count
    // rules differently: rewrite drops everything after '#', so 'a.com b.com # x' counts. Headers
    // only skips lines starting with '#' or '//', so a '#' inside a value still counts. choose()
    // rewrites the address to /rewrite or /headers and keeps the query string with the key;
    // page_for_path maps both paths back to this page. The 1048576-byte limit is checked on the
    // encoded UTF-8 bytes, not on characters. The result is shown as a success only when nothing
    // was skipped or truncated. The final choose(kind) renders the first tab and starts its load.
    page += R"JS(
const KINDS={
 rewrite:{hint:t('每行：<code>主机 目标主机[:端口]</code>；<code>#</code> 后为注释'),
  notes:[t('每次连接前按主机替换，含跳转与 HLS 分片'),t('目标未写端口时沿用原端口'),t('循环跳转时提示错误，不重试')],
  example:t('# 示例：# 开头为注释，去掉 # 生效\n# cdn.example.com cdn2.example.com\n# *.example.net 192.168.1.20:8080\n# 10.0.0.0/24 backup.example.org'),
  isRule:function(l){return l.split('#')[0].trim()!==''}},
 headers:{hint:t('每行：<code>主机 键=值</code>；<code>ua=</code> 即 User-Agent，<code>referer=</code> 即 Referer；同一主机可写多行；<code>#</code> 开头为注释'),
  notes:[t('按地址匹配，播放、回看、预览均生效，含跳转与 HLS 分片'),t('订阅与节目单下载同样生效'),t('优先级：频道参数 > 此处 > 列表 > 播放源设置')],
  example:t('# 示例：# 开头为注释，去掉 # 生效\n# example.com ua=Mozilla/5.0\n# example.com referer=https://example.com/\n# *.example.net X-Token=abc\n# 10.0.0.* ua=VLC/3.0'),
  isRule:function(l){l=l.trim();return l!==''&&!l.startsWith('#')&&!l.startsWith('//')}}};
const work={},loaded={},box=$('result'),area=$('text'),saveBtn=$('save');
let kind=location.pathname.indexOf('headers')>=0?'headers':'rewrite';
function count(){const k=KINDS[kind];$('count').textContent=t('{0} 条',area.value.split('\n').filter(k.isRule).length)}
async function load(k){loaded[k]=true;try{const r=await fetch(api('/api/'+k));const j=await answerOf(r);
  if(j.error){loaded[k]=false;show(box,false,t('无法连接电视'),j.error);return}
  work[k]=j.text||KINDS[k].example;if(kind===k){area.value=work[k];count()}}
 catch(e){loaded[k]=false;show(box,false,t('无法连接电视'),t('请确认电视停留在「自定义播放」'))}}
function choose(k){kind=k;for(const b of document.querySelectorAll('#tabs button'))b.classList.toggle('on',b.dataset.kind===k);
 $('hint').innerHTML=KINDS[k].hint;$('notesTitle').textContent=t('说明');const n=$('notes');n.innerHTML='';
 for(const s of KINDS[k].notes){const p=document.createElement('p');p.className='note';p.textContent=s;n.appendChild(p)}
 hide(box);history.replaceState(null,'','/'+k+location.search);
 if(work[k]!==undefined)area.value=work[k];else{area.value='';if(!loaded[k])load(k)}count()}
for(const b of document.querySelectorAll('#tabs button'))b.onclick=function(){choose(b.dataset.kind)};
area.oninput=function(){work[kind]=area.value;count()};
saveBtn.onclick=async function(){const data=new TextEncoder().encode(area.value);
 if(data.length>1048576)return show(box,false,t('内容过长'),t('上限 1 MB'));
 busy(saveBtn,true,t('保存中…'));
 try{const r=await fetch(api('/api/'+kind),{method:'POST',headers:{'Content-Type':'text/plain;charset=utf-8'},body:data});const j=await answerOf(r);
  if(j.ok){let d=j.rules?t('换台后生效'):t('已清空');
   if(j.badCount){const bad=(j.bad||[]).join(', ');d=t('{0} 行无法识别，已跳过（第 {1}{2} 行）',j.badCount,bad,j.badCount>(j.bad||[]).length?t(' 等'):'')+' · '+d}
   if(j.truncated)d=t('超过 2 万条，其余忽略')+' · '+d;
   show(box,!j.badCount&&!j.truncated,t('已保存 {0} 条',j.rules),d)}
  else show(box,false,t('保存失败'),j.error||t('未知原因'))}
 catch(e){show(box,false,t('无法连接电视'),t('请确认电视停留在「自定义播放」且在同一网络'))}
 busy(saveBtn,false,t('保存到电视'))};
choose(kind);
</script></body></html>
)JS";
    // The returned text still holds the ⟦⟧ and t('') marks.
    return page;
}

// Builds the backup page. A download is a GET of /api/backup. When its Content-Type mentions json,
// the answer is treated as an error object; otherwise the body is saved as a file. A restore posts
// the chosen file as a raw octet-stream body to /api/restore.
std::string build_backup_page() {
    std::string page = kHead;
    page += "<title>Orbeline · ⟦备份与恢复⟧</title>\n";
    page += kStyle;
    // The #warn banner is hidden by default and shown by the script only in the in-app browsers
    // that its user-agent pattern matches.
    page += R"HTML(</head><body><main>
<header><div class="logo">O</div><div><h1>Orbeline</h1><p class="sub">⟦备份电视上的设置，恢复到另一台电视⟧</p></div></header>
<div class="warn hidden" id="warn">⟦当前应用内无法下载文件，请点右上角在浏览器中打开⟧</div>
<div class="card"><h2>⟦备份到手机⟧</h2><p class="note">⟦播放源、收藏、设置和自定义播放规则，保存为一个文件⟧</p>
<button class="btn" id="download">⟦下载备份⟧</button><div class="result" id="downloadResult"></div></div>
<div class="card"><h2>⟦恢复到这台电视⟧</h2><p class="note">⟦已有的播放源保留，相同的设置以备份为准；恢复后电视上的 Orbeline 会重新打开⟧</p>
<div class="drop" id="drop"><b id="dropTitle">⟦选择备份文件⟧</b><span id="dropNote">⟦.orbeline · 点按选择或拖入⟧</span></div>
<input id="fileInput" type="file" class="hidden">
<button class="btn" id="restore">⟦恢复⟧</button><div class="result" id="restoreResult"></div></div>
<footer>⟦需与电视在同一网络 · 电视离开「备份与恢复」后本页失效⟧</footer>
</main><script>)HTML";
    page += kCommonScript;
    // The download name is built from the phone's local time, with two() padding each field to two
    // digits. The blob is saved by clicking a temporary anchor, and its object URL is revoked
    // after 60000 ms rather than at once so the browser can finish the save. The restore limit of
    // 67108864 bytes is 64 × 1048576. The file input has no accept filter, so any file can be
    // picked.
    page += R"JS(
if(inApp(/MicroMessenger|qq\/|DingTalk|AlipayClient|Weibo/i))$('warn').classList.remove('hidden');
let file=null;const down=$('download'),rest=$('restore'),downBox=$('downloadResult'),restBox=$('restoreResult');
function two(n){return String(n).padStart(2,'0')}
down.onclick=async function(){busy(down,true,t('正在打包…'));
 try{const r=await fetch(api('/api/backup'));
  if((r.headers.get('Content-Type')||'').indexOf('json')>=0){const j=await answerOf(r);show(downBox,false,t('备份失败'),j.error||t('未知原因'))}
  else{const blob=await r.blob();const d=new Date();
   const name='Orbeline-'+d.getFullYear()+two(d.getMonth()+1)+two(d.getDate())+'-'+two(d.getHours())+two(d.getMinutes())+'.orbeline';
   const url=URL.createObjectURL(blob);const a=document.createElement('a');a.href=url;a.download=name;document.body.appendChild(a);a.click();a.remove();
   setTimeout(function(){URL.revokeObjectURL(url)},60000);
   show(downBox,true,t('已下载「{0}」',name),t('{0} · 在另一台电视的「备份与恢复」扫码上传即可',size(blob.size)))}}
 catch(e){show(downBox,false,t('无法连接电视'),t('请确认电视停留在「备份与恢复」且在同一网络'))}
 busy(down,false,t('下载备份'))};
function pick(f){if(!f)return;file=f;$('dropTitle').textContent=f.name;$('dropNote').textContent=t('{0} · 点按更换',size(f.size))}
$('drop').onclick=function(){$('fileInput').click()};$('fileInput').onchange=function(){pick(this.files[0])};
document.addEventListener('dragover',function(e){e.preventDefault()});
document.addEventListener('drop',function(e){e.preventDefault();if(e.dataTransfer.files.length)pick(e.dataTransfer.files[0])});
rest.onclick=async function(){if(!file)return show(restBox,false,t('请先选择备份文件'));
 if(file.size>67108864)return show(restBox,false,t('文件过大'),t('上限 64 MB'));
 busy(rest,true,t('恢复中…'));
 try{const r=await fetch(api('/api/restore'),{method:'POST',headers:{'Content-Type':'application/octet-stream'},body:file});const j=await answerOf(r);
  if(j.ok)show(restBox,true,t('已恢复，电视上的 Orbeline 正在重新打开'),j.summary||'');
  else show(restBox,false,t('恢复失败'),j.error||t('未知原因'))}
 catch(e){show(restBox,false,t('无法连接电视'),t('请确认电视停留在「备份与恢复」且在同一网络'))}
 busy(rest,false,t('恢复'))};
</script></body></html>
)JS";
    // Like the other builders, returns the unlocalised page.
    return page;
}

}  // namespace

// Maps a request path, without its query, to the page text, or returns nullptr for any other path.
// The three pages are function-local statics, built on the first call and kept for the rest of the
// program. The returned pointers therefore stay valid, and later calls do no building.
const char* page_for_path(std::string_view path) {
    static const std::string mainPage = build_main_page();
    static const std::string rulesPage = build_rules_page();
    static const std::string backupPage = build_backup_page();
    if (path == "/" || path == "/index.html") return mainPage.c_str();
    // Three paths share the rules page; its script picks the tab from the path, so '/custom' opens
    // the rewrite tab.
    if (path == "/custom" || path == "/rewrite" || path == "/headers") return rulesPage.c_str();
    if (path == "/backup") return backupPage.c_str();
    return nullptr;
}

}  // namespace web
