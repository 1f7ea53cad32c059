-- Demo content for an empty database: articles about PHP, Go and algorithms.
-- Load with: mariadb --default-character-set=utf8mb4 <database> < db/demo.sql
SET NAMES utf8mb4;

INSERT INTO tag (id, tag, url) VALUES
  (1, 'PHP', 'php'),
  (2, 'Go', 'go'),
  (3, 'Алгоритмы', 'algorithms'),
  (4, 'Базы данных', 'databases'),
  (5, 'Производительность', 'performance'),
  (6, 'Конкурентность', 'concurrency');

INSERT INTO article (id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, is_active) VALUES (1,
  'php-8-match-expression',
  '2020-12-10 09:30:00',
  'Выражение match в PHP 8: замена switch без сюрпризов',
  '/img/php.svg',
  '<p>В PHP 8 появилось выражение <code>match</code>. Внешне оно похоже на <code>switch</code>, но устроено иначе, и эти отличия избавляют от целого класса ошибок.</p>
<h2>Три главных отличия</h2>
<ul>
<li><strong>Строгое сравнение.</strong> <code>match</code> сравнивает через <code>===</code>, а <code>switch</code> — через <code>==</code>. Строка <code>"0"</code> больше не совпадёт случайно с <code>false</code>.</li>
<li><strong>Это выражение.</strong> Результат можно сразу присвоить переменной или вернуть из функции.</li>
<li><strong>Нет проваливания.</strong> Выполняется ровно одна ветка, <code>break</code> не нужен.</li>
</ul>
<h2>Пример</h2>
<pre><code class="language-php">$status = 404;

$message = match ($status) {
    200, 201, 204 =&gt; ''Успех'',
    301, 302      =&gt; ''Перенаправление'',
    404           =&gt; ''Страница не найдена'',
    default       =&gt; ''Неизвестный ответ'',
};

echo $message; // Страница не найдена</code></pre>
<p>Несколько значений в одной ветке перечисляются через запятую. Ветка <code>default</code> необязательна, но если её нет и ни одно значение не подошло, PHP бросит <code>UnhandledMatchError</code>. Это полезно: неучтённый случай сразу становится заметен, а не превращается в молчаливый <code>null</code>.</p>
<h2>match без аргумента</h2>
<p>Приём <code>match (true)</code> позволяет проверять произвольные условия по порядку:</p>
<pre><code class="language-php">$category = match (true) {
    $age &lt; 13  =&gt; ''ребёнок'',
    $age &lt; 18  =&gt; ''подросток'',
    $age &lt; 65  =&gt; ''взрослый'',
    default    =&gt; ''пенсионер'',
};</code></pre>
<p>Условия проверяются сверху вниз, выполняется первое истинное. Читается это заметно легче, чем цепочка <code>if/elseif</code>, когда каждая ветка только вычисляет значение.</p>
<h2>Когда оставить switch</h2>
<p>Если в ветке нужно выполнить несколько действий, а не вычислить значение, <code>switch</code> или обычный <code>if</code> по-прежнему уместнее: ветка <code>match</code> — это одно выражение.</p>',
  'match сравнивает строго, возвращает значение и не проваливается в следующую ветку. Разбираем, чем он лучше switch и где его применять.',
  'PHP 8, match, switch, строгое сравнение',
  'Как работает выражение match в PHP 8 и чем оно отличается от switch.',
  1);

INSERT INTO article (id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, is_active) VALUES (4,
  'php-pdo-prepared-statements',
  '2021-06-22 14:00:00',
  'PDO и подготовленные запросы: защита от SQL-инъекций',
  '/img/database.svg',
  '<p>SQL-инъекция по-прежнему одна из самых частых уязвимостей веб-приложений. Причина почти всегда одна: значение от пользователя вставлено прямо в текст запроса.</p>
<pre><code class="language-php">// Так делать нельзя
$sql = "SELECT * FROM users WHERE email = ''" . $_GET[''email''] . "''";</code></pre>
<p>Стоит передать в <code>email</code> строку <code>'' OR ''1''=''1</code>, и запрос вернёт всех пользователей.</p>
<h2>Подключение с правильными настройками</h2>
<pre><code class="language-php">$pdo = new PDO(
    ''mysql:host=127.0.0.1;dbname=blog;charset=utf8mb4'',
    ''blog'',
    $password,
    [
        PDO::ATTR_ERRMODE            =&gt; PDO::ERRMODE_EXCEPTION,
        PDO::ATTR_DEFAULT_FETCH_MODE =&gt; PDO::FETCH_ASSOC,
        PDO::ATTR_EMULATE_PREPARES   =&gt; false,
    ]
);</code></pre>
<ul>
<li><code>ERRMODE_EXCEPTION</code> — ошибки базы становятся исключениями, их невозможно пропустить.</li>
<li><code>charset=utf8mb4</code> — полноценный UTF-8, включая эмодзи.</li>
<li><code>EMULATE_PREPARES = false</code> — запрос и параметры уходят на сервер раздельно.</li>
</ul>
<h2>Подготовленный запрос</h2>
<pre><code class="language-php">$stmt = $pdo-&gt;prepare(''SELECT id, name FROM users WHERE email = :email'');
$stmt-&gt;execute([''email'' =&gt; $email]);
$user = $stmt-&gt;fetch();</code></pre>
<p>Сервер получает текст запроса с заполнителем и значение отдельно, поэтому значение никогда не станет частью SQL, что бы в нём ни было.</p>
<h2>Чего параметры не умеют</h2>
<p>Параметром можно передать только значение. Имя таблицы, столбца или направление сортировки параметром не передаются — их выбирают из белого списка:</p>
<pre><code class="language-php">$allowed = [''created_at'', ''title''];
$order = in_array($_GET[''sort''] ?? '''', $allowed, true) ? $_GET[''sort''] : ''created_at'';
$stmt = $pdo-&gt;query("SELECT id, title FROM article ORDER BY $order DESC");</code></pre>
<h2>Транзакции</h2>
<pre><code class="language-php">$pdo-&gt;beginTransaction();
try {
    $pdo-&gt;prepare(''UPDATE account SET balance = balance - ? WHERE id = ?'')-&gt;execute([$sum, $from]);
    $pdo-&gt;prepare(''UPDATE account SET balance = balance + ? WHERE id = ?'')-&gt;execute([$sum, $to]);
    $pdo-&gt;commit();
} catch (Throwable $e) {
    $pdo-&gt;rollBack();
    throw $e;
}</code></pre>
<p>Правило простое: данные — только через параметры, структура запроса — только из кода.</p>',
  'Склеивать SQL из строк опасно. Показываем, как правильно работать с PDO: подготовленные запросы, режим ошибок, выборка и транзакции.',
  'PHP, PDO, SQL-инъекции, MySQL, подготовленные запросы',
  'Безопасная работа с базой данных в PHP через PDO и подготовленные запросы.',
  1);

INSERT INTO article (id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, is_active) VALUES (9,
  'php-generators-memory',
  '2022-11-11 11:15:00',
  'Генераторы PHP: большие файлы без лишней памяти',
  '/img/performance.svg',
  '<p>Типичная задача: обработать CSV-файл на пару гигабайт. Решение «в лоб» через <code>file()</code> загружает весь файл в массив и упирается в <code>memory_limit</code>.</p>
<h2>Генератор вместо массива</h2>
<p>Функция, в теле которой есть <code>yield</code>, возвращает не значение, а генератор. Код выполняется по частям: до очередного <code>yield</code>, затем управление возвращается вызывающему.</p>
<pre><code class="language-php">function readLines(string $path): Generator
{
    $handle = fopen($path, ''rb'');
    if ($handle === false) {
        throw new RuntimeException("Не удалось открыть $path");
    }
    try {
        while (($line = fgets($handle)) !== false) {
            yield rtrim($line, "\\r\\n");
        }
    } finally {
        fclose($handle);
    }
}

foreach (readLines(''access.log'') as $n =&gt; $line) {
    // в памяти только одна строка
}</code></pre>
<p>Блок <code>finally</code> закроет файл, даже если цикл прервут через <code>break</code>: генератор будет уничтожен, и PHP выполнит <code>finally</code>.</p>
<h2>Конвейер из генераторов</h2>
<p>Генераторы легко соединять в цепочку, каждый шаг остаётся ленивым:</p>
<pre><code class="language-php">function filter(iterable $items, callable $keep): Generator
{
    foreach ($items as $key =&gt; $item) {
        if ($keep($item)) {
            yield $key =&gt; $item;
        }
    }
}

function map(iterable $items, callable $fn): Generator
{
    foreach ($items as $key =&gt; $item) {
        yield $key =&gt; $fn($item);
    }
}

$errors = filter(readLines(''access.log''), fn ($l) =&gt; str_contains($l, '' 500 ''));
$ips    = map($errors, fn ($l) =&gt; strtok($l, '' ''));

foreach ($ips as $ip) {
    echo $ip, PHP_EOL;
}</code></pre>
<h2>Сколько это экономит</h2>
<p>Для файла на миллион строк версия с <code>file()</code> держит в памяти весь файл плюс накладные расходы массива — это сотни мегабайт. Версия с генератором держит одну строку, и <code>memory_get_peak_usage()</code> показывает доли мегабайта независимо от размера файла.</p>
<h2>О чём помнить</h2>
<ul>
<li>Генератор проходится один раз; для повторного прохода его нужно создать заново.</li>
<li><code>yield from</code> делегирует другому генератору или массиву.</li>
<li>Если нужен именно массив, <code>iterator_to_array()</code> соберёт его, но тогда экономия пропадает.</li>
</ul>',
  'Файл на несколько гигабайт не помещается в массив, а генератор читает его построчно. Как работает yield и почему потребление памяти остаётся постоянным.',
  'PHP, генераторы, yield, память, итераторы',
  'Генераторы в PHP: ленивое чтение больших файлов с постоянным расходом памяти.',
  1);

INSERT INTO article (id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, is_active) VALUES (12,
  'php-enums-readonly',
  '2023-09-19 16:40:00',
  'Перечисления и readonly-свойства в PHP 8.1',
  '/img/php.svg',
  '<p>PHP 8.1 принёс две возможности, которые хорошо работают вместе: перечисления и свойства только для чтения.</p>
<h2>Перечисления</h2>
<p>Раньше статусы хранили в константах класса, и ничто не мешало передать в функцию произвольную строку. Перечисление — это отдельный тип:</p>
<pre><code class="language-php">enum Status: string
{
    case Draft     = ''draft'';
    case Published = ''published'';
    case Archived  = ''archived'';

    public function label(): string
    {
        return match ($this) {
            Status::Draft     =&gt; ''Черновик'',
            Status::Published =&gt; ''Опубликовано'',
            Status::Archived  =&gt; ''В архиве'',
        };
    }
}

function publish(Status $status): void { /* ... */ }

publish(Status::Draft);      // работает
publish(''draft'');            // TypeError</code></pre>
<p>У перечисления со значениями (<em>backed enum</em>) есть методы <code>from()</code> и <code>tryFrom()</code> для разбора значения из базы или запроса:</p>
<pre><code class="language-php">$status = Status::tryFrom($_POST[''status''] ?? '''') ?? Status::Draft;</code></pre>
<h2>readonly-свойства</h2>
<p>Свойство с модификатором <code>readonly</code> можно присвоить только один раз и только внутри класса. Вместе с продвижением свойств конструктора получается компактный неизменяемый объект:</p>
<pre><code class="language-php">final class Article
{
    public function __construct(
        public readonly int $id,
        public readonly string $title,
        public readonly Status $status,
    ) {}

    public function withStatus(Status $status): self
    {
        return new self($this-&gt;id, $this-&gt;title, $status);
    }
}

$a = new Article(1, ''Привет'', Status::Draft);
echo $a-&gt;title;          // Привет
$a-&gt;title = ''Другое'';    // Error: Cannot modify readonly property</code></pre>
<h2>Ограничения</h2>
<ul>
<li>readonly-свойство обязано иметь тип.</li>
<li>У него не может быть значения по умолчанию — только присваивание в конструкторе или методе класса.</li>
<li>Неизменяемость поверхностная: если свойство хранит объект, сам объект менять можно.</li>
</ul>
<p>В PHP 8.2 появились readonly-классы, где модификатор ставится один раз для всех свойств.</p>',
  'Enum вместо набора констант и readonly вместо геттеров: два нововведения PHP 8.1, которые делают модели предметной области строже и короче.',
  NULL,
  NULL,
  1);

INSERT INTO article (id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, is_active) VALUES (16,
  'php-fibers',
  '2024-07-15 10:00:00',
  'Файберы в PHP 8.1: что это и кому они нужны',
  '/img/php.svg',
  '<p>Файбер — это функция со своим стеком, выполнение которой можно приостановить и продолжить позже.</p>
<pre><code class="language-php">$fiber = new Fiber(function (string $greeting): string {
    $name = Fiber::suspend($greeting);
    return "$greeting, $name!";
});

$value = $fiber-&gt;start(''Привет'');   // ''Привет''
$fiber-&gt;resume(''мир'');
echo $fiber-&gt;getReturn();           // Привет, мир!</code></pre>
<p>Сами по себе файберы не делают ввод-вывод асинхронным: это строительный блок для циклов событий вроде Revolt, на которых работают AMPHP и ReactPHP.</p>
<h2>План</h2>
<ul>
<li>Цикл событий на <code>stream_select</code>.</li>
<li>Неблокирующее чтение сокета внутри файбера.</li>
<li>Сравнение с генераторами.</li>
</ul>',
  'Черновик: файберы дают PHP кооперативную многозадачность. Разбираем API Fiber и то, как его используют асинхронные библиотеки.',
  'PHP, Fiber, асинхронность',
  'Файберы PHP 8.1: кооперативная многозадачность.',
  0);

INSERT INTO article (id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, is_active) VALUES (2,
  'go-context-cancellation',
  '2021-03-05 10:00:00',
  'Отмена операций в Go с помощью context',
  '/img/go.svg',
  '<p>Сервер получил запрос, начал ходить в базу и соседние сервисы, а клиент тем временем закрыл соединение. Продолжать работу бессмысленно. Пакет <code>context</code> нужен, чтобы донести эту новость до каждой горутины, занятой запросом.</p>
<h2>Основные конструкторы</h2>
<ul>
<li><code>context.Background()</code> — корень дерева, используется в <code>main</code> и тестах.</li>
<li><code>context.WithCancel(parent)</code> — отмена вручную.</li>
<li><code>context.WithTimeout(parent, d)</code> и <code>WithDeadline</code> — отмена по времени.</li>
</ul>
<p>Отмена родителя отменяет всех потомков, но не наоборот.</p>
<h2>Таймаут на запрос к базе</h2>
<pre><code class="language-go">func (r *Repo) UserByID(ctx context.Context, id int64) (User, error) {
	ctx, cancel := context.WithTimeout(ctx, 2*time.Second)
	defer cancel()

	var u User
	err := r.db.QueryRowContext(ctx,
		"SELECT id, name FROM users WHERE id = ?", id).Scan(&amp;u.ID, &amp;u.Name)
	return u, err
}</code></pre>
<p><code>defer cancel()</code> обязателен: он освобождает таймер и ресурсы контекста, даже если операция завершилась раньше срока. Утилита <code>go vet</code> предупредит, если вызов забыт.</p>
<h2>Проверка отмены в своём коде</h2>
<pre><code class="language-go">func produce(ctx context.Context, out chan&lt;- int) error {
	for i := 0; ; i++ {
		select {
		case &lt;-ctx.Done():
			return ctx.Err() // context.Canceled или context.DeadlineExceeded
		case out &lt;- i:
		}
	}
}</code></pre>
<p>Без <code>select</code> по <code>ctx.Done()</code> горутина навсегда зависнет на отправке в канал, когда читатель уйдёт, — это классическая утечка.</p>
<h2>Правила хорошего тона</h2>
<ul>
<li>Контекст — первый параметр функции и называется <code>ctx</code>.</li>
<li>Не храните контекст в полях структур: он принадлежит одному вызову.</li>
<li>Не передавайте <code>nil</code>; если контекста нет, используйте <code>context.TODO()</code>.</li>
<li><code>context.WithValue</code> — только для данных уровня запроса (идентификатор трассировки), а не для необязательных параметров функций.</li>
</ul>',
  'context.Context передаёт сигнал отмены и дедлайн через всю цепочку вызовов. Как правильно создавать контексты, проверять отмену и не допускать утечек горутин.',
  'Go, Golang, context, отмена, таймаут, горутины',
  'Пакет context в Go: отмена, таймауты и утечки горутин.',
  1);

INSERT INTO article (id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, is_active) VALUES (5,
  'go-slices-internals',
  '2021-09-14 12:20:00',
  'Как устроены срезы в Go',
  '/img/go.svg',
  '<p>Срез в Go — это небольшая структура из трёх полей:</p>
<pre><code class="language-go">type slice struct {
	array unsafe.Pointer // указатель на базовый массив
	len   int
	cap   int
}</code></pre>
<p>Срез не владеет данными, он лишь смотрит на участок массива. Из этого следуют все его особенности.</p>
<h2>Общий базовый массив</h2>
<pre><code class="language-go">a := []int{1, 2, 3, 4, 5}
b := a[1:3]      // [2 3], len 2, cap 4
b[0] = 20
fmt.Println(a)   // [1 20 3 4 5]</code></pre>
<p>Изменение <code>b</code> изменило <code>a</code>: у них один массив.</p>
<h2>Сюрприз с append</h2>
<pre><code class="language-go">b = append(b, 99)
fmt.Println(a)   // [1 20 3 99 5]</code></pre>
<p>У <code>b</code> была свободная ёмкость, поэтому <code>append</code> записал значение прямо в общий массив и затёр <code>a[3]</code>. Когда ёмкости не хватает, <code>append</code> выделяет новый массив, и связь рвётся. Код, который полагается на одно из этих поведений, хрупок.</p>
<p>Защититься можно полным выражением среза, ограничив ёмкость:</p>
<pre><code class="language-go">b := a[1:3:3]    // len 2, cap 2: следующий append скопирует данные</code></pre>
<h2>Выделяйте память заранее</h2>
<p>Если итоговый размер известен, укажите ёмкость в <code>make</code>:</p>
<pre><code class="language-go">ids := make([]int64, 0, len(users))
for _, u := range users {
	ids = append(ids, u.ID)
}</code></pre>
<p>Без этого <code>append</code> будет несколько раз перевыделять массив и копировать элементы. На горячих путях разница заметна и в скорости, и в нагрузке на сборщик мусора.</p>
<h2>Утечка через подсрез</h2>
<p>Маленький подсрез огромного массива не даёт сборщику мусора освободить весь массив. Если нужен только фрагмент, скопируйте его:</p>
<pre><code class="language-go">header := make([]byte, 64)
copy(header, bigBuffer[:64])</code></pre>
<p>Начиная с Go 1.21, то же самое короче: <code>slices.Clone(bigBuffer[:64])</code>.</p>',
  'Срез — это указатель, длина и ёмкость. Разбираемся, почему append иногда меняет чужие данные, и как заранее выделять память.',
  'Go, срезы, slice, append, capacity',
  'Внутреннее устройство срезов в Go: длина, ёмкость и append.',
  1);

INSERT INTO article (id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, is_active) VALUES (8,
  'go-errors-wrapping',
  '2022-08-30 09:00:00',
  'Ошибки в Go: обёртывание, errors.Is и errors.As',
  '/img/go.svg',
  '<p>Ошибка в Go — это любое значение с методом <code>Error() string</code>. Возвращать её наверх как есть легко, но тогда теряется контекст: «file not found» — какой файл, при какой операции?</p>
<h2>Обёртывание через %w</h2>
<pre><code class="language-go">func loadConfig(path string) (*Config, error) {
	data, err := os.ReadFile(path)
	if err != nil {
		return nil, fmt.Errorf("загрузка конфигурации %s: %w", path, err)
	}
	// ...
}</code></pre>
<p>Глагол <code>%w</code> сохраняет исходную ошибку внутри новой. Текст становится информативнее, а причина остаётся доступной для проверки.</p>
<h2>errors.Is: сравнение с эталоном</h2>
<pre><code class="language-go">var ErrNotFound = errors.New("not found")

if errors.Is(err, ErrNotFound) {
	http.NotFound(w, r)
	return
}</code></pre>
<p><code>errors.Is</code> разворачивает цепочку и сравнивает каждое звено с эталоном. Сравнение через <code>==</code> здесь не сработает, как только ошибку кто-нибудь обернёт.</p>
<h2>errors.As: извлечение типа</h2>
<pre><code class="language-go">var pathErr *fs.PathError
if errors.As(err, &amp;pathErr) {
	log.Printf("операция %s над %s", pathErr.Op, pathErr.Path)
}</code></pre>
<p><code>errors.As</code> ищет в цепочке ошибку нужного типа и записывает её в переменную. Это способ достать поля ошибки.</p>
<h2>Собственный тип ошибки</h2>
<pre><code class="language-go">type ValidationError struct {
	Field   string
	Message string
}

func (e *ValidationError) Error() string {
	return e.Field + ": " + e.Message
}</code></pre>
<h2>Когда не оборачивать</h2>
<p>Обёрнутая ошибка становится частью API: вызывающий код начнёт на неё полагаться. Если причина — деталь реализации (например, конкретный драйвер базы), используйте <code>%v</code>: текст сохранится, а связь с исходным типом — нет.</p>
<p>И ещё одно правило: ошибку либо обрабатывают, либо возвращают, но не делают и то и другое. Запись в лог с последующим возвратом приводит к тому, что одна ошибка появляется в логах пять раз.</p>',
  'С Go 1.13 ошибки можно заворачивать, не теряя исходную причину. Когда использовать %w, чем errors.Is отличается от errors.As и как объявлять свои ошибки.',
  'Go, ошибки, errors.Is, errors.As, fmt.Errorf, %w',
  'Обработка ошибок в Go: обёртывание через %w и проверка через errors.Is и errors.As.',
  1);

INSERT INTO article (id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, is_active) VALUES (11,
  'go-worker-pool',
  '2023-06-05 18:30:00',
  'Пул воркеров на горутинах и каналах',
  '/img/concurrency.svg',
  '<p>Горутины дешёвы, но то, что они делают, — нет. Десять тысяч одновременных HTTP-запросов к одному сервису — верный способ его уронить. Нужен пул: фиксированное число воркеров, разбирающих общую очередь.</p>
<h2>Базовая схема</h2>
<pre><code class="language-go">func process(ctx context.Context, jobs []Job, workers int) []Result {
	in := make(chan Job)
	out := make(chan Result)

	var wg sync.WaitGroup
	for i := 0; i &lt; workers; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for job := range in {
				out &lt;- handle(ctx, job)
			}
		}()
	}

	go func() {
		defer close(in)
		for _, job := range jobs {
			select {
			case in &lt;- job:
			case &lt;-ctx.Done():
				return
			}
		}
	}()

	go func() {
		wg.Wait()
		close(out)
	}()

	var results []Result
	for r := range out {
		results = append(results, r)
	}
	return results
}</code></pre>
<p>Ключевые моменты:</p>
<ul>
<li>Канал <code>in</code> закрывает тот, кто в него пишет. Воркеры выходят из <code>range</code>, когда задачи кончились.</li>
<li>Канал <code>out</code> закрывается только после того, как все воркеры завершились, — это делает отдельная горутина с <code>wg.Wait()</code>.</li>
<li>Главная горутина читает результаты сразу, иначе воркеры заблокируются на отправке.</li>
</ul>
<h2>Проще с errgroup</h2>
<p>Пакет <code>golang.org/x/sync/errgroup</code> умеет ограничивать параллелизм и отменять остальные задачи при первой ошибке:</p>
<pre><code class="language-go">g, ctx := errgroup.WithContext(ctx)
g.SetLimit(8)

for _, url := range urls {
	g.Go(func() error {
		return fetch(ctx, url)
	})
}

if err := g.Wait(); err != nil {
	return fmt.Errorf("загрузка: %w", err)
}</code></pre>
<p>Начиная с Go 1.22 переменная цикла создаётся заново на каждой итерации, поэтому замыкание безопасно захватывает <code>url</code>. В более старых версиях нужна строка <code>url := url</code>.</p>
<h2>Сколько воркеров</h2>
<p>Для задач, упирающихся в процессор, разумная отправная точка — <code>runtime.GOMAXPROCS(0)</code>. Для задач ввода-вывода число определяется тем, сколько выдержит внешняя система, и подбирается измерениями.</p>',
  'Запустить горутину на каждую задачу просто, но ресурсы не бесконечны. Строим пул с ограниченным числом воркеров, корректным завершением и сбором ошибок.',
  'Go, горутины, каналы, worker pool, sync.WaitGroup, errgroup',
  'Пул воркеров в Go: ограничение параллелизма, завершение и обработка ошибок.',
  1);

INSERT INTO article (id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, is_active) VALUES (15,
  'go-generics-constraints',
  '2024-06-01 12:00:00',
  'Дженерики в Go: ограничения типов',
  '/img/go.svg',
  '<p>С Go 1.18 функции и типы могут принимать параметры типов.</p>
<pre><code class="language-go">type Number interface {
	~int | ~int64 | ~float64
}

func Sum[T Number](xs []T) T {
	var total T
	for _, x := range xs {
		total += x
	}
	return total
}</code></pre>
<p>Тильда в <code>~int</code> означает «int и все типы, объявленные на его основе».</p>
<h2>Осталось написать</h2>
<ul>
<li>Пакеты <code>slices</code> и <code>maps</code> стандартной библиотеки.</li>
<li>Когда интерфейс лучше параметра типа.</li>
</ul>',
  'Черновик: как писать обобщённые функции в Go, что такое ограничения типов и когда лучше обойтись интерфейсом.',
  'Go, generics, дженерики, constraints',
  'Обобщённое программирование в Go: параметры и ограничения типов.',
  0);

INSERT INTO article (id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, is_active) VALUES (3,
  'binary-search-pitfalls',
  '2020-06-15 08:45:00',
  'Бинарный поиск без ошибок на единицу',
  '/img/algorithms.svg',
  '<p>Идея бинарного поиска умещается в одну фразу: сравни с серединой и отбрось половину. Но Джон Бентли когда-то обнаружил, что большинство профессиональных программистов не могут написать его без ошибок. Ошибаются в границах.</p>
<h2>Держитесь одного инварианта</h2>
<p>Надёжнее всего искать не «элемент», а <em>первую позицию</em>, где условие становится истинным, и работать с полуинтервалом <code>[lo, hi)</code>:</p>
<pre><code class="language-go">// LowerBound возвращает первый индекс i, для которого a[i] &gt;= x,
// или len(a), если такого нет. Срез a отсортирован.
func LowerBound(a []int, x int) int {
	lo, hi := 0, len(a) // ответ всегда в [lo, hi]
	for lo &lt; hi {
		mid := lo + (hi-lo)/2
		if a[mid] &lt; x {
			lo = mid + 1 // a[mid] слишком мал, ответ правее
		} else {
			hi = mid // a[mid] подходит, но может быть не первым
		}
	}
	return lo
}</code></pre>
<p>На каждом шаге отрезок строго уменьшается, поэтому цикл конечен. Когда <code>lo == hi</code>, это и есть ответ.</p>
<h2>Переполнение при вычислении середины</h2>
<p>Запись <code>(lo + hi) / 2</code> переполняется, когда индексы близки к максимуму типа. Эта ошибка годами жила в стандартной библиотеке Java. Вариант <code>lo + (hi - lo) / 2</code> безопасен.</p>
<h2>Всё остальное — через LowerBound</h2>
<ul>
<li>Есть ли элемент: <code>i := LowerBound(a, x); found := i &lt; len(a) &amp;&amp; a[i] == x</code>.</li>
<li>Сколько элементов равно <code>x</code>: <code>LowerBound(a, x+1) - LowerBound(a, x)</code>.</li>
<li>Куда вставить, сохранив порядок: сам <code>LowerBound</code>.</li>
</ul>
<h2>Поиск по ответу</h2>
<p>Та же схема работает для любого монотонного условия, не только для массивов. Например, минимальная пропускная способность, при которой все посылки успевают за <code>d</code> дней, ищется бинарным поиском по значению ёмкости. В Go для этого есть <code>sort.Search(n, f)</code>, который находит первое <code>i</code>, где <code>f(i)</code> истинно.</p>',
  'Бинарный поиск знают все, но правильно пишут немногие. Инвариант полуинтервала, переполнение при вычислении середины и поиск первой подходящей позиции.',
  'бинарный поиск, алгоритмы, инвариант, lower bound',
  'Как написать бинарный поиск без ошибок: инвариант, границы, переполнение.',
  1);

INSERT INTO article (id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, is_active) VALUES (6,
  'dijkstra-shortest-path',
  '2022-01-18 10:10:00',
  'Алгоритм Дейкстры на практике',
  '/img/algorithms.svg',
  '<p>Алгоритм Дейкстры находит кратчайшие расстояния от одной вершины до всех остальных в графе, где веса рёбер неотрицательны. Им пользуются навигаторы, маршрутизаторы и игровые движки.</p>
<h2>Идея</h2>
<p>Поддерживаем предварительные расстояния <code>dist</code>. На каждом шаге берём ещё не обработанную вершину с наименьшим <code>dist</code> — её расстояние уже окончательное, потому что любой другой путь к ней прошёл бы через вершину не ближе и добавил бы неотрицательный вес. Затем «ослабляем» рёбра из неё: если через неё путь к соседу короче, обновляем его.</p>
<h2>Реализация с кучей</h2>
<pre><code class="language-go">type Edge struct{ To, W int }

type item struct{ v, d int }
type pq []item

func (q pq) Len() int            { return len(q) }
func (q pq) Less(i, j int) bool  { return q[i].d &lt; q[j].d }
func (q pq) Swap(i, j int)       { q[i], q[j] = q[j], q[i] }
func (q *pq) Push(x any)         { *q = append(*q, x.(item)) }
func (q *pq) Pop() any {
	old := *q
	it := old[len(old)-1]
	*q = old[:len(old)-1]
	return it
}

func Dijkstra(g [][]Edge, src int) []int {
	dist := make([]int, len(g))
	for i := range dist {
		dist[i] = math.MaxInt
	}
	dist[src] = 0
	q := &amp;pq{{src, 0}}
	for q.Len() &gt; 0 {
		cur := heap.Pop(q).(item)
		if cur.d &gt; dist[cur.v] {
			continue // устаревшая запись
		}
		for _, e := range g[cur.v] {
			if nd := cur.d + e.W; nd &lt; dist[e.To] {
				dist[e.To] = nd
				heap.Push(q, item{e.To, nd})
			}
		}
	}
	return dist
}</code></pre>
<p>Вместо операции «уменьшить ключ» мы просто кладём в кучу новую запись, а устаревшие пропускаем при извлечении. Это проще и на практике не медленнее.</p>
<h2>Сложность</h2>
<p>С двоичной кучей — <code>O((V + E) log V)</code>. Для плотных графов, где <code>E</code> близко к <code>V²</code>, простая версия без кучи за <code>O(V²)</code> может оказаться быстрее.</p>
<h2>Типичные ошибки</h2>
<ul>
<li>Отрицательные веса: алгоритм даёт неверный ответ. Нужен Беллман–Форд.</li>
<li>Нет проверки устаревших записей — лишняя работа, а иногда и неверные обновления.</li>
<li>Чтобы восстановить сам путь, а не только длину, храните массив <code>prev</code> и обновляйте его вместе с <code>dist</code>.</li>
</ul>',
  'Кратчайшие пути во взвешенном графе с неотрицательными весами. Разбираем идею, реализацию с кучей на Go и типичные ошибки.',
  'алгоритм Дейкстры, кратчайший путь, граф, куча, Go',
  'Алгоритм Дейкстры: идея, реализация на Go с container/heap, сложность.',
  1);

INSERT INTO article (id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, is_active) VALUES (7,
  'mysql-indexes-explain',
  '2022-04-07 15:00:00',
  'Индексы в MySQL: читаем EXPLAIN',
  '/img/database.svg',
  '<p>Допустим, список статей блога строится запросом:</p>
<pre><code class="language-sql">SELECT id, title, publish_time
FROM article
WHERE is_active = 1
ORDER BY publish_time DESC
LIMIT 20;</code></pre>
<p>На тысяче строк он летает, на миллионе — тормозит. Смотрим план:</p>
<pre><code class="language-sql">EXPLAIN SELECT id, title, publish_time FROM article
WHERE is_active = 1 ORDER BY publish_time DESC LIMIT 20;</code></pre>
<h2>На что смотреть</h2>
<ul>
<li><strong>type</strong> — способ доступа. <code>ALL</code> означает полный просмотр таблицы; <code>ref</code> и <code>range</code> — работа по индексу; <code>const</code> — одна строка по первичному ключу.</li>
<li><strong>key</strong> — какой индекс выбран. <code>NULL</code> — никакой.</li>
<li><strong>rows</strong> — оценка числа строк, которые придётся прочитать.</li>
<li><strong>Extra</strong> — <code>Using filesort</code> означает отдельную сортировку, <code>Using index</code> — всё нашлось в самом индексе.</li>
</ul>
<h2>Составной индекс</h2>
<pre><code class="language-sql">CREATE INDEX idx_active_time ON article (is_active, publish_time);</code></pre>
<p>Теперь сервер находит в индексе участок с <code>is_active = 1</code>, уже упорядоченный по <code>publish_time</code>, и читает его с конца. Сортировка не нужна, а <code>LIMIT</code> останавливает чтение после двадцати строк.</p>
<p>Порядок столбцов важен: сначала столбцы из условий равенства, затем столбец диапазона или сортировки. Индекс <code>(publish_time, is_active)</code> для этого запроса почти бесполезен.</p>
<h2>Как сломать индекс</h2>
<pre><code class="language-sql">-- индекс по publish_time не используется
SELECT id FROM article WHERE YEAR(publish_time) = 2022;

-- используется
SELECT id FROM article
WHERE publish_time &gt;= ''2022-01-01'' AND publish_time &lt; ''2023-01-01'';</code></pre>
<p>Функция над столбцом скрывает его значение от индекса. То же происходит при неявном приведении типов: сравнение строкового столбца с числом заставляет сервер преобразовывать каждую строку.</p>
<h2>Не переусердствуйте</h2>
<p>Каждый индекс замедляет вставку и обновление и занимает место. Создавайте индексы под реальные запросы и проверяйте результат тем же <code>EXPLAIN</code>.</p>',
  'Медленный запрос почти всегда начинается с EXPLAIN. Что значат type, key и rows, как работают составные индексы и почему функция над столбцом отключает индекс.',
  'MySQL, MariaDB, индексы, EXPLAIN, оптимизация запросов',
  'Как читать EXPLAIN в MySQL и проектировать составные индексы.',
  1);

INSERT INTO article (id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, is_active) VALUES (10,
  'quicksort-vs-mergesort',
  '2023-02-20 13:05:00',
  'Быстрая сортировка и сортировка слиянием',
  '/img/sorting.svg',
  '<h2>Сортировка слиянием</h2>
<p>Делим массив пополам, сортируем половины рекурсивно и сливаем две отсортированные последовательности в одну.</p>
<pre><code class="language-go">func MergeSort(a []int) []int {
	if len(a) &lt;= 1 {
		return a
	}
	mid := len(a) / 2
	left, right := MergeSort(a[:mid]), MergeSort(a[mid:])
	out := make([]int, 0, len(a))
	i, j := 0, 0
	for i &lt; len(left) &amp;&amp; j &lt; len(right) {
		if left[i] &lt;= right[j] { // &lt;= сохраняет порядок равных: сортировка устойчива
			out = append(out, left[i])
			i++
		} else {
			out = append(out, right[j])
			j++
		}
	}
	out = append(out, left[i:]...)
	return append(out, right[j:]...)
}</code></pre>
<p>Всегда <code>O(n log n)</code>, устойчива, но требует <code>O(n)</code> дополнительной памяти.</p>
<h2>Быстрая сортировка</h2>
<p>Выбираем опорный элемент, переставляем массив так, чтобы меньшие оказались слева, а большие справа, и рекурсивно сортируем части.</p>
<pre><code class="language-go">func QuickSort(a []int) {
	for len(a) &gt; 1 {
		p := partition(a)
		// рекурсия в меньшую часть ограничивает глубину стека O(log n)
		if p &lt; len(a)-p {
			QuickSort(a[:p])
			a = a[p+1:]
		} else {
			QuickSort(a[p+1:])
			a = a[:p]
		}
	}
}

func partition(a []int) int {
	mid := len(a) / 2
	a[mid], a[len(a)-1] = a[len(a)-1], a[mid]
	pivot, store := a[len(a)-1], 0
	for i := 0; i &lt; len(a)-1; i++ {
		if a[i] &lt; pivot {
			a[i], a[store] = a[store], a[i]
			store++
		}
	}
	a[store], a[len(a)-1] = a[len(a)-1], a[store]
	return store
}</code></pre>
<p>Сортирует на месте и дружит с кэшем процессора, поэтому на практике обычно быстрее. Но в худшем случае — <code>O(n²)</code>, и она неустойчива.</p>
<h2>Сравнение</h2>
<table>
<thead><tr><th></th><th>Быстрая</th><th>Слиянием</th></tr></thead>
<tbody>
<tr><td>Среднее время</td><td>O(n log n)</td><td>O(n log n)</td></tr>
<tr><td>Худшее время</td><td>O(n²)</td><td>O(n log n)</td></tr>
<tr><td>Доп. память</td><td>O(log n)</td><td>O(n)</td></tr>
<tr><td>Устойчивость</td><td>нет</td><td>да</td></tr>
</tbody>
</table>
<h2>Что в стандартных библиотеках</h2>
<p>Чистые алгоритмы там почти не встречаются. В Go с версии 1.19 <code>sort.Sort</code> и <code>slices.Sort</code> используют pdqsort — быструю сортировку, которая распознаёт плохие входы и переключается на пирамидальную сортировку. Для устойчивой сортировки есть <code>sort.Stable</code> и <code>slices.SortStableFunc</code>. В Python и Java для объектов применяется Timsort — гибрид слияния и вставок, хорошо работающий на частично упорядоченных данных.</p>',
  'Обе работают за O(n log n) в среднем, но ведут себя по-разному: память, устойчивость, худший случай и кэш процессора. Сравниваем и смотрим, что выбирают стандартные библиотеки.',
  'сортировка, quicksort, mergesort, алгоритмы, устойчивость',
  'Сравнение быстрой сортировки и сортировки слиянием: сложность, память, устойчивость.',
  1);

INSERT INTO article (id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, is_active) VALUES (13,
  'lru-cache',
  '2024-01-25 17:50:00',
  'LRU-кэш за O(1)',
  '/img/performance.svg',
  '<p>LRU (least recently used) — политика вытеснения: когда кэш полон, удаляется элемент, к которому дольше всего не обращались. Требование — обе операции, <code>Get</code> и <code>Put</code>, за <code>O(1)</code>.</p>
<h2>Две структуры вместе</h2>
<ul>
<li><strong>Двусвязный список</strong> хранит элементы в порядке использования: свежие в начале, старые в конце. Переместить узел или удалить последний — <code>O(1)</code>.</li>
<li><strong>Хеш-таблица</strong> отображает ключ в узел списка, чтобы найти его за <code>O(1)</code>.</li>
</ul>
<h2>Реализация</h2>
<pre><code class="language-go">type entry[K comparable, V any] struct {
	key   K
	value V
}

type LRU[K comparable, V any] struct {
	capacity int
	order    *list.List // *list.Element.Value — *entry[K, V]
	items    map[K]*list.Element
}

func New[K comparable, V any](capacity int) *LRU[K, V] {
	return &amp;LRU[K, V]{capacity: capacity, order: list.New(), items: make(map[K]*list.Element)}
}

func (c *LRU[K, V]) Get(key K) (V, bool) {
	el, ok := c.items[key]
	if !ok {
		var zero V
		return zero, false
	}
	c.order.MoveToFront(el)
	return el.Value.(*entry[K, V]).value, true
}

func (c *LRU[K, V]) Put(key K, value V) {
	if el, ok := c.items[key]; ok {
		el.Value.(*entry[K, V]).value = value
		c.order.MoveToFront(el)
		return
	}
	c.items[key] = c.order.PushFront(&amp;entry[K, V]{key, value})
	if c.order.Len() &gt; c.capacity {
		oldest := c.order.Back()
		c.order.Remove(oldest)
		delete(c.items, oldest.Value.(*entry[K, V]).key)
	}
}</code></pre>
<p>Ключ хранится и в узле списка: без него при вытеснении последнего узла не получилось бы удалить запись из таблицы.</p>
<h2>В реальной жизни</h2>
<ul>
<li>Структура не потокобезопасна: для доступа из нескольких горутин нужен <code>sync.Mutex</code>. Заметьте, что даже <code>Get</code> изменяет список, так что <code>RWMutex</code> с чтением под разделяемой блокировкой здесь не подходит.</li>
<li>Под высокой нагрузкой одна блокировка становится узким местом; кэш делят на сегменты по хешу ключа.</li>
<li>Для кэшей с неравномерным доступом часто лучше работают алгоритмы вроде 2Q или W-TinyLFU.</li>
</ul>',
  'Хеш-таблица плюс двусвязный список дают кэш, в котором и чтение, и запись, и вытеснение самого старого элемента работают за константное время.',
  'LRU, кэш, хеш-таблица, двусвязный список, Go',
  'Реализация LRU-кэша с операциями за O(1) на Go.',
  1);

INSERT INTO article (id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, is_active) VALUES (14,
  'dynamic-programming-intro',
  '2024-04-10 09:25:00',
  'Динамическое программирование: от рекурсии к таблице',
  '/img/algorithms.svg',
  '<p>Динамическое программирование применимо, когда задача разбивается на подзадачи, которые <em>повторяются</em>, и ответ на задачу строится из ответов на подзадачи.</p>
<h2>Задача</h2>
<p>Есть монеты номиналом <code>coins</code> в неограниченном количестве. Какое наименьшее число монет нужно, чтобы набрать сумму <code>amount</code>?</p>
<p>Жадный алгоритм «бери самую крупную» здесь ошибается: для монет 1, 3, 4 и суммы 6 он даст 4+1+1, хотя достаточно 3+3.</p>
<h2>Шаг 1: рекурсия</h2>
<p>Если последняя монета — <code>c</code>, то остаток <code>amount - c</code> нужно набрать оптимально:</p>
<pre><code class="language-python">def min_coins(coins, amount):
    if amount == 0:
        return 0
    best = float("inf")
    for c in coins:
        if c &lt;= amount:
            best = min(best, min_coins(coins, amount - c) + 1)
    return best</code></pre>
<p>Верно, но экспоненциально: одни и те же остатки считаются снова и снова.</p>
<h2>Шаг 2: запоминание</h2>
<pre><code class="language-python">from functools import cache

def min_coins(coins, amount):
    @cache
    def solve(rest):
        if rest == 0:
            return 0
        return min((solve(rest - c) + 1 for c in coins if c &lt;= rest),
                   default=float("inf"))
    return solve(amount)</code></pre>
<p>Каждый остаток вычисляется один раз: <code>O(amount · len(coins))</code>. Но глубина рекурсии равна <code>amount</code>, и на больших суммах стек закончится.</p>
<h2>Шаг 3: таблица</h2>
<p>Заполним ответы от меньших сумм к большим — тогда к моменту расчёта <code>dp[s]</code> всё нужное уже посчитано:</p>
<pre><code class="language-python">def min_coins(coins, amount):
    INF = amount + 1
    dp = [0] + [INF] * amount
    for s in range(1, amount + 1):
        for c in coins:
            if c &lt;= s and dp[s - c] + 1 &lt; dp[s]:
                dp[s] = dp[s - c] + 1
    return dp[amount] if dp[amount] != INF else -1</code></pre>
<h2>Рецепт</h2>
<ol>
<li>Определите состояние: что означает <code>dp[s]</code>.</li>
<li>Запишите переход: как <code>dp[s]</code> выражается через меньшие состояния.</li>
<li>Задайте базу: <code>dp[0] = 0</code>.</li>
<li>Выберите порядок обхода, при котором зависимости готовы заранее.</li>
<li>Если нужен только предыдущий слой таблицы, храните только его.</li>
</ol>',
  'Как превратить экспоненциальную рекурсию в линейный алгоритм: запоминание, заполнение таблицы и экономия памяти на примере задачи о размене монет.',
  'динамическое программирование, мемоизация, алгоритмы, размен монет',
  'Введение в динамическое программирование на примере задачи о размене монет.',
  1);

INSERT INTO article (id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, is_active) VALUES (17,
  'hash-tables-inside',
  '2024-09-03 20:00:00',
  'Хеш-таблицы изнутри',
  '/img/performance.svg',
  '<p>Хеш-таблица отображает ключ в номер корзины через хеш-функцию. Когда два ключа попадают в одну корзину, случается коллизия, и её нужно разрешить.</p>
<h2>Два подхода</h2>
<ul>
<li><strong>Цепочки</strong>: в корзине хранится список элементов.</li>
<li><strong>Открытая адресация</strong>: при занятой корзине ищем следующую свободную по заданному правилу.</li>
</ul>
<p>Продолжение следует: коэффициент заполнения, постепенный рост и устройство map в Go.</p>',
  'Черновик: открытая адресация и цепочки, коэффициент заполнения, рост таблицы и атаки на хеш-функцию.',
  'хеш-таблица, открытая адресация, коллизии',
  'Как устроены хеш-таблицы: коллизии, заполнение, рост.',
  0);

INSERT INTO article_tag (article_id, tag_id) VALUES
  (1, 1),
  (4, 1),
  (4, 4),
  (9, 1),
  (9, 5),
  (12, 1),
  (16, 1),
  (16, 6),
  (2, 2),
  (2, 6),
  (5, 2),
  (5, 5),
  (8, 2),
  (11, 2),
  (11, 6),
  (11, 5),
  (15, 2),
  (3, 3),
  (6, 3),
  (6, 2),
  (7, 4),
  (7, 5),
  (10, 3),
  (10, 5),
  (13, 3),
  (13, 2),
  (13, 5),
  (14, 3),
  (17, 3),
  (17, 5);
