CREATE TABLE users (id INT PRIMARY KEY, name TEXT);
CREATE TABLE orders (id INT, user_id INT REFERENCES users(id));
CREATE VIEW v AS SELECT * FROM orders JOIN users ON users.id = orders.user_id;
